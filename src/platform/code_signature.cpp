// Texts of the code signature service: its error category and the quoting of names in its
// messages. Portable.
#include "platform/code_signature.h"

#include "platform/text.h"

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

}  // namespace

const std::error_category& codeSignatureCategory() {
  static const CodeSignatureCategory category;
  return category;
}

std::error_code make_error_code(SignatureErrc e) {
  return {static_cast<int>(e), codeSignatureCategory()};
}

std::string quoteName(std::string_view name) { return text::quoted(name); }

}  // namespace platform
