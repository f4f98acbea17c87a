// Texts of the code signature service: its error category and the quoting of names in its
// messages. Portable.
#include "platform/code_signature.h"

#include <cstdint>
#include <cstdio>

namespace platform {
namespace {

class CodeSignatureCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "codesign"; }
  std::string message(int value) const override {
    switch (static_cast<SignatureErrc>(value)) {
      case SignatureErrc::not_signed: return "not signed (no Contents/_CodeSignature folder)";
      case SignatureErrc::unreadable_signature: return "code signature unreadable";
      case SignatureErrc::garbled_signature: return "code signature garbled";
      case SignatureErrc::other_signer: return "signed by another signer";
      case SignatureErrc::other_identifier: return "signed with another identifier";
      case SignatureErrc::identifier_changed:
        return "bundle identifier differs from the signed one";
      case SignatureErrc::file_differs: return "file differs from the signature";
      case SignatureErrc::item_not_covered: return "not covered by the signature";
      case SignatureErrc::item_missing: return "missing (recorded in the signature)";
      case SignatureErrc::link_retargeted: return "link retargeted";
      case SignatureErrc::mode_changed: return "mode changed";
      case SignatureErrc::kind_changed: return "kind changed";
      case SignatureErrc::unsupported_item: return "cannot be signed (not a folder, file or link)";
      case SignatureErrc::not_a_signing_key: return "not an Ed25519 private key in PEM form";
      case SignatureErrc::signature_folder_not_plain:
        return "signature folder is not a plain folder";
      case SignatureErrc::signature_folder_extra:
        return "not allowed in the signature folder (only CodeResources is)";
      case SignatureErrc::signature_file_linked: return "signature file linked from elsewhere too";
      case SignatureErrc::signature_unprotected:
        return "signature can be changed by others than the bundle's owner";
    }
    return "unknown code signature failure";
  }
};

/// The length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), and its code
/// point; 0 when it does not start with one.
size_t utf8Sequence(std::string_view s, uint32_t& codePoint) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  uint32_t min = 0;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, min = 0x80, codePoint = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, min = 0x800, codePoint = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, min = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte(i) & 0x3f);
  }
  const bool surrogate = codePoint >= 0xd800 && codePoint <= 0xdfff;
  if (codePoint < min || codePoint > 0x10ffff || surrogate) return 0;
  return length;
}

}  // namespace

const std::error_category& codeSignatureCategory() {
  static const CodeSignatureCategory category;
  return category;
}

std::error_code make_error_code(SignatureErrc e) {
  return {static_cast<int>(e), codeSignatureCategory()};
}

std::string quoteName(std::string_view name) {
  std::string out = "\"";
  char escape[16];
  while (!name.empty()) {
    uint32_t codePoint = 0;
    const size_t length = utf8Sequence(name, codePoint);
    if (length == 0) {  // not UTF-8: the byte itself, as an escape
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(name[0]));
      out += escape;
      name.remove_prefix(1);
      continue;
    }
    if (codePoint == '"' || codePoint == '\\') {
      out += '\\';
      out += static_cast<char>(codePoint);
    } else if (codePoint == '\n') {
      out += "\\n";
    } else if (codePoint == '\t') {
      out += "\\t";
    } else if (codePoint == '\r') {
      out += "\\r";
    } else if (codePoint < 0x20 || codePoint == 0x7f) {
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(codePoint));
      out += escape;
    } else if ((codePoint >= 0x80 && codePoint < 0xa0) || codePoint == 0x2028 ||
               codePoint == 0x2029) {
      // C1 controls (NEL among them) and the line and paragraph separators break lines too.
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(codePoint));
      out += escape;
    } else {
      out.append(name.substr(0, length));
    }
    name.remove_prefix(length);
  }
  out += '"';
  return out;
}

}  // namespace platform
