// Code signatures of application bundles: whether a bundle is signed, what its signature
// requires of a replacement, and whether a bundle is validly signed and meets such a
// requirement. Interface is portable.
//
// On macOS these are the Security framework's static code checks: SecStaticCodeCreateWithPath
// for the bundle, SecCodeCopySigningInformation for what the requirement is built from, and
// SecStaticCodeCheckValidity (kSecCSCheckAllArchitectures | kSecCSStrictValidate |
// kSecCSCheckNestedCode | kSecCSRestrictSymlinks) against it. On Linux the signature is one
// of our own, made by the stand-in `codesign` tool: an Ed25519 signature over a list of every
// item of the bundle (docs/code-signature.md). Where the meanings differ, the comments below
// say so.
//
// Every check fails closed: a signature that cannot be looked at, read or trusted is never
// taken for none. Bundle paths are the updater's own: absolute ones lie in the file system the
// updater sees (inside the system root on Linux), relative ones start at the working folder. A
// new version's bundle path that is itself a symbolic link is refused, never followed; an
// installed version's (hasCodeSignature, designatedRequirement) is read through, since an
// administrator may keep the application elsewhere and link it in.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "platform/copied_digests.h"
#include "platform/error.h"

namespace platform {

/// Why a bundle's signature was refused. Texts come from codeSignatureCategory(); an Error of
/// this category names its subject (an item's path relative to the bundle, quoted, or the
/// signer or identifier found) in what(), so that localizedDescription() is one line:
/// `"Contents/MacOS/App": file differs from the signature`.
enum class SignatureErrc {
  not_signed = 1,              ///< no Contents/_CodeSignature folder
  unreadable_signature,        ///< the signature file cannot be read (what() says why)
  garbled_signature,           ///< the signature file is not one, or fails its own check
  other_signer,                ///< validly signed, by someone the requirement does not name
  other_identifier,            ///< validly signed, with an identifier the requirement does not name
  identifier_changed,          ///< the bundle's CFBundleIdentifier is not the one signed
  file_differs,                ///< a file's data is not what was signed
  item_not_covered,            ///< an item that the signature does not list
  item_missing,                ///< an item that the signature lists and the bundle lacks
  link_retargeted,             ///< a symbolic link that points elsewhere than when signed
  mode_changed,                ///< an item whose permission bits changed
  kind_changed,                ///< an item that is now another kind (folder, file, link) of item
  unsupported_item,            ///< an item that no signature can cover (a pipe, a socket, a device)
  not_a_signing_key,           ///< a key file that holds no Ed25519 private key (signing tool only)
  signature_folder_not_plain,  ///< Contents/_CodeSignature is there, but not as a plain folder
  signature_folder_extra,      ///< something beside CodeResources in Contents/_CodeSignature
  signature_file_linked,       ///< CodeResources has more than one link
  signature_unprotected,       ///< an installed signature that others than its owner could change
};

/// The category of SignatureErrc codes ("codesign").
const std::error_category& codeSignatureCategory();

/// Lets a SignatureErrc stand where a std::error_code is expected.
std::error_code make_error_code(SignatureErrc e);

}  // namespace platform

template <>
struct std::is_error_code_enum<platform::SignatureErrc> : std::true_type {};

namespace platform {

/// What a signed bundle requires of a bundle that is to replace it: the same signer and the
/// same identifier.
///
/// On Linux `signer` is the lower-case hex SHA-256 of the signer's raw 32-byte Ed25519 public
/// key, and `identifier` the CFBundleIdentifier recorded when the bundle was signed (empty when
/// it had none). On macOS both are requirement text built from the installed signature's
/// signing information, never split out of its designated requirement: `identifier` is its
/// signing identifier (kSecCodeInfoIdentifier), `signer` the Developer ID form with its Team ID
/// (kSecCodeInfoTeamIdentifier), e.g. `anchor apple generic and certificate leaf[subject.OU] =
/// "TEAM"` and the Developer ID certificate fields; SecRequirementCreateWithString makes each a
/// requirement. An ad hoc signature names no signer, so no requirement is made from it.
struct CodeRequirement {
  std::string identifier;
  std::string signer;

  bool operator==(const CodeRequirement&) const = default;
};

/// Whether the bundle at `bundlePath` carries a signature: true when it has
/// Contents/_CodeSignature as a folder of its own; false only when that is certainly not there
/// (no Contents entry in the bundle, or no _CodeSignature entry in a Contents folder). Says
/// nothing about whether the signature is valid. A link at `bundlePath` is read through to its
/// target (inside the system root on Linux). Fails when it cannot tell: with
/// SignatureErrc::signature_folder_not_plain for a _CodeSignature that is a link or not a
/// folder, unreadable_signature when Contents is not a folder or cannot be looked into, or with
/// an OS error (naming the bundle) when the bundle cannot be opened. On macOS the same test
/// holds for a signed bundle (that folder holds the seal of its resources, the executable the
/// signature itself).
[[nodiscard]] Result<bool> hasCodeSignature(std::string_view bundlePath);

/// The designated requirement of the signed, installed bundle at `bundlePath`, read from its
/// signature: who signed it and with which identifier. A link at `bundlePath` is read through to
/// its target (inside the system root on Linux). The signature's own check is made (so a forged
/// or damaged signature file is refused), the bundle's items are not looked at. On Linux the
/// requirement is whatever the signature file says, so it is only taken from a signature that
/// nobody but the bundle's owner can change: the bundle folder, Contents, Contents/_CodeSignature
/// and CodeResources must each be owned by root or by the bundle folder's owner and have no
/// group or other write bit (SignatureErrc::signature_unprotected otherwise); and the
/// signature's folder must be as verifyCodeSignature requires. Fails with
/// SignatureErrc::not_signed, unreadable_signature, garbled_signature, one of those of the
/// signature's folder, or with an OS error when the bundle cannot be opened. On macOS the
/// requirement names the signer's certificate chain, which no local file can stand for.
[[nodiscard]] Result<CodeRequirement> designatedRequirement(std::string_view bundlePath);

/// Checks that the bundle at `bundlePath` is validly signed: its Contents/_CodeSignature is a
/// plain folder of mode 0755 that holds CodeResources alone, a plain file with one link, of
/// mode 0644 (SignatureErrc::signature_folder_not_plain, signature_folder_extra,
/// signature_file_linked, mode_changed otherwise); the signature passes its own check; every
/// item of the bundle is exactly as the signature records it (kind, permission bits, each
/// file's data, each link's target; no item added, none missing); and its CFBundleIdentifier is
/// the one signed. Fails with a SignatureErrc, or with an OS error (naming the item) when an
/// item cannot be read. Of several such failures the one reported is that of the first item in
/// byte order of the items' relative paths, whatever the order the check happened to come upon
/// them. Links are never followed. On Linux the check holds a bounded amount of memory (some
/// megabytes) whatever the signature file and the bundle hold, but for one sorted listing per
/// folder the walk is in.
/// On macOS: SecStaticCodeCheckValidity without a requirement; its errors then tell only the
/// kind of difference, not always the item.
[[nodiscard]] Result<> verifyCodeSignature(std::string_view bundlePath);

/// The same, and the signature must also meet `requirement`: SignatureErrc::other_signer or
/// other_identifier when it does not. The requirement is compared with the signature file's
/// header before anything else is read, so that a bundle from someone else costs nothing to
/// refuse (whether its signature would pass its own check or not). `copied`, when not null,
/// holds what the copy that made the bundle at `bundlePath` took of the files it wrote
/// (FileManager::copyItem): a file it holds a digest for, and that is still the very file the
/// copy wrote as the copy left it, is compared by that digest without being read again; every
/// other file is read (platform/copied_digests.h). On macOS it is not looked at.
[[nodiscard]] Result<> verifyCodeSignature(std::string_view bundlePath,
                                           const CodeRequirement& requirement,
                                           const CopiedDigests* copied = nullptr);

/// `name` quoted for a one-line message: text::quoted(name) (platform/text.h), so that no name
/// can break or fake a line of a log.
std::string quoteName(std::string_view name);

}  // namespace platform
