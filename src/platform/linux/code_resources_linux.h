// The signature file of a bundle on a Linux host, Contents/_CodeSignature/CodeResources: what
// it records and how it is written and read. Private to the Linux platform layer and its tools.
//
// The file is text, one record a line, every line ended by "\n":
//
//   code-signature 1
//   signer <64 hex digits: the signer's raw 32-byte Ed25519 public key>
//   identifier <the bundle's CFBundleIdentifier, escaped; nothing after the space when none>
//   <one line per item, in byte order of the items' paths, no path twice>
//   signature <128 hex digits: the Ed25519 signature of every byte before this line>
//
// and an item is one of
//
//   folder <mode> <path>
//   file <mode> <path> <size> <64 hex digits: the SHA-256 of the file's data>
//   link <mode> <path> <target>
//
// <mode> is four octal digits: the permission bits, set-id and sticky bits included. <size>
// is decimal, without leading zeros. <path> is relative to the bundle: components separated
// by "/", none of them empty, "." or "..", at most 255 bytes each and 4096 in all; the folder
// holding an item is an item itself (unless it is the bundle); Contents/_CodeSignature and
// what it holds are never items. <target> is the link's target as it reads, at most 4095
// bytes. In the identifier, paths and targets every byte outside "!" to "~", and "%" itself,
// is written "%" and two upper-case hex digits, and no other byte is, so that the same
// signature has only one spelling; hex digits elsewhere are lower case. Fields are separated
// by one space. Nothing follows the signature line. Times, owners and extended attributes are
// not recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/linux/signing_key_openssl.h"

namespace platform::linux_host {

/// Where a bundle's signature lives, relative to the bundle.
inline constexpr std::string_view kSignatureFolder = "Contents/_CodeSignature";
inline constexpr std::string_view kCodeResourcesPath = "Contents/_CodeSignature/CodeResources";
/// The bundle's information property list, relative to the bundle.
inline constexpr std::string_view kInfoPlistPath = "Contents/Info.plist";

/// The largest signature file read: some 300,000 items.
inline constexpr size_t kMaxCodeResourcesSize = 64u << 20;

enum class ItemKind : uint8_t { folder, file, link };

/// One item of a bundle as a signature records it.
struct SignedItem {
  std::string path;  ///< relative to the bundle
  ItemKind kind = ItemKind::file;
  uint32_t mode = 0;      ///< permission bits (07777)
  uint64_t size = 0;      ///< files: the data's length
  Sha256Digest digest{};  ///< files: the SHA-256 of the data
  std::string target;     ///< links: the target

  bool operator==(const SignedItem&) const = default;
};

/// What a signature file holds.
struct CodeResources {
  PublicKey signer{};
  std::string identifier;
  std::vector<SignedItem> items;  ///< sorted by path, in byte order
  Signature signature{};
  size_t signedSize = 0;  ///< how many bytes at the start of the file `signature` covers

  const SignedItem* find(std::string_view path) const;
};

/// The signature file for the identifier and items (sorted, valid as above) of `resources`,
/// signed by `key`; its signer and signature fields are ignored.
std::string signCodeResources(CodeResources resources, const SigningKey& key);

/// The part of a signature file that its signature covers, as written for `resources`.
std::string encodeSignedPart(const CodeResources& resources);

/// Reads a signature file from any bytes without checking its signature. Fails with
/// SignatureErrc::garbled_signature, saying where and why, for anything that is not exactly
/// in the form above.
Result<CodeResources> parseCodeResources(std::string_view bytes);

/// Reads a signature file and checks its signature against the signer it records. Fails with
/// SignatureErrc::garbled_signature.
Result<CodeResources> readCodeResources(std::string_view bytes);

}  // namespace platform::linux_host
