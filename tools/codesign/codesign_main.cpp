// The stand-in code signing tool: command-line parsing over the Linux platform layer's
// signing (linux/code_signing_linux.h) and its checks (platform/code_signature.h).
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/code_signature.h"
#include "platform/linux/code_signing_linux.h"
#include "platform/linux/sysroot_linux.h"
#include "platform/text.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: codesign <verb> <operands>\n"
    "  codesign --generate-key KEY\n"
    "      Writes a new Ed25519 private key to the new file KEY (PEM, mode 0600) and prints\n"
    "      Signer=<hex>, the SHA-256 of its public key.\n"
    "  codesign --sign KEY BUNDLE\n"
    "      Signs BUNDLE with the key in KEY: writes BUNDLE/Contents/_CodeSignature/CodeResources\n"
    "      (format version 2) and gives that folder mode 0755 and the file 0644. Refuses when\n"
    "      the folder holds anything but CodeResources.\n"
    "  codesign --verify BUNDLE\n"
    "      Exits 0 when BUNDLE is exactly what its valid signature covers and its\n"
    "      Contents/_CodeSignature holds CodeResources alone (a plain file with one link, the\n"
    "      modes 0755 and 0644); otherwise names the first difference and exits 1. A link at\n"
    "      BUNDLE is refused.\n"
    "  codesign --display BUNDLE\n"
    "      Prints Identifier=<CFBundleIdentifier> and Signer=<hex> of BUNDLE's signature, as the\n"
    "      updater takes them from an installed version: a link at BUNDLE is read through, and\n"
    "      a signature that anyone but root or the bundle's owner could change is refused.\n"
    "Absolute paths lie inside UPDATER_SYSROOT; relative ones start at the working folder.\n"
    "The format and its rules: docs/code-signature.md.\n"
    "Exit status: 0 done, 1 refused or failed, 2 wrong usage.\n";

struct Verb {
  std::string_view name;
  std::vector<std::string_view> operands;
  int (*run)(const std::vector<std::string>& operands);
};

int usageError(const std::string& problem) {
  (void)std::fprintf(stderr, "codesign: %s\n%s", problem.c_str(), kUsage);
  return kExitUsage;
}

int failure(const platform::Error& error) {
  // One line, whatever the names it quotes hold.
  const std::string text =
      platform::text::escaped(error.localizedDescription(), platform::text::Escape::kName);
  (void)std::fprintf(stderr, "codesign: %s\n", text.c_str());
  return kExitFailure;
}

int generateKey(const std::vector<std::string>& operands) {
  const auto key = platform::linux_host::createSigningKeyFile(operands[0]);
  if (!key) return failure(key.error());
  std::printf("Signer=%s\n", platform::linux_host::signerName(key.value().publicKey()).c_str());
  return 0;
}

int sign(const std::vector<std::string>& operands) {
  const auto key = platform::linux_host::readSigningKeyFile(operands[0]);
  if (!key) return failure(key.error());
  const auto signed_ = platform::linux_host::signBundle(key.value(), operands[1]);
  if (!signed_) return failure(signed_.error());
  return 0;
}

int verify(const std::vector<std::string>& operands) {
  const auto verified = platform::verifyCodeSignature(operands[0]);
  if (!verified) return failure(verified.error());
  return 0;
}

int display(const std::vector<std::string>& operands) {
  const auto requirement = platform::designatedRequirement(operands[0]);
  if (!requirement) return failure(requirement.error());
  std::printf("Identifier=%s\nSigner=%s\n",
              platform::text::escaped(requirement.value().identifier, platform::text::Escape::kName)
                  .c_str(),
              requirement.value().signer.c_str());
  return 0;
}

const std::vector<Verb>& verbs() {
  static const std::vector<Verb> all = {
      {"--generate-key", {"KEY"}, generateKey},
      {"--sign", {"KEY", "BUNDLE"}, sign},
      {"--verify", {"BUNDLE"}, verify},
      {"--display", {"BUNDLE"}, display},
  };
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usageError("no verb given");
  const std::string verb = argv[1];
  if (verb == "--help" || verb == "-h" || verb == "help") {
    return std::fputs(kUsage, stdout) < 0 ? kExitFailure : 0;
  }
  const std::vector<std::string> operands(argv + 2, argv + argc);
  for (const Verb& v : verbs()) {
    if (verb != v.name) continue;
    if (operands.size() < v.operands.size()) {
      return usageError(verb + ": " + std::string(v.operands[operands.size()]) + " is missing");
    }
    if (operands.size() > v.operands.size()) {
      return usageError(verb + ": too many operands (" +
                        platform::text::quoted(operands[v.operands.size()]) + " is one too many)");
    }
    for (size_t i = 0; i < operands.size(); ++i) {
      // An empty path would stand for the working folder.
      if (operands[i].empty())
        return usageError(verb + ": " + std::string(v.operands[i]) + " is empty");
    }
    // Paths would resolve outside any root rather than be refused one by one.
    if (const auto root = platform::linux_host::sysroot::hostRoot(); !root)
      return failure(root.error());
    try {
      return v.run(operands);
    } catch (const std::exception& e) {
      // What a file system error says names paths as they are.
      (void)std::fprintf(stderr, "codesign: %s failed: %s\n", verb.c_str(),
                         platform::text::escaped(e.what(), platform::text::Escape::kName).c_str());
      return kExitFailure;
    }
  }
  return usageError("unknown verb " + platform::text::quoted(verb));
}
