// The signature file of a bundle on a Linux host, Contents/_CodeSignature/CodeResources: writing
// it, and reading it in a stream. Private to the Linux platform layer and its tools.
// Its format (versions 1 and 2) and the rules of its folder: docs/code-signature.md.
#pragma once

#include <sys/types.h>
#include <cstddef>

#include <cstdint>
#include <memory>
#include <optional>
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

/// The version `codesign --sign` writes: its signature covers a SHA-256 digest of the rest.
inline constexpr int kCodeResourcesVersion = 2;
/// The largest signature file read: some 300,000 items.
inline constexpr size_t kMaxCodeResourcesSize = 64u << 20;
/// Version 1 signs the bytes themselves, which are held whole to check them: the largest signed
/// part of such a file that is taken (some 30,000 items).
inline constexpr size_t kMaxVersion1SignedSize = 4u << 20;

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

/// What a signature file holds, whole: for signing, and for tests of the reader.
struct CodeResources {
  int version = kCodeResourcesVersion;
  PublicKey signer{};
  std::string identifier;
  std::vector<SignedItem> items;  ///< sorted by path, in byte order
  Signature signature{};
  size_t signedSize = 0;  ///< how many bytes at the start of the file `signature` covers
};

/// The signature file for the version, identifier and items (sorted, valid as documented) of
/// `resources`, signed by `key`; its signer and signature fields are ignored.
std::string signCodeResources(CodeResources resources, const SigningKey& key);

/// The part of a signature file that its signature covers, as written for `resources`.
std::string encodeSignedPart(const CodeResources& resources);

/// The signature line ("signature <hex>\n") that ends a file of `version` whose signed part is
/// `signedPart`, made with `key`.
std::string signatureLine(int version, std::string_view signedPart, const SigningKey& key);

/// Where a reader gets a signature file's bytes: an open file, or bytes in memory.
class SignatureSource {
 public:
  virtual ~SignatureSource() = default;
  /// The file's size when it was opened.
  virtual uint64_t size() const = 0;
  /// Reads up to `count` bytes at `offset` into `to`. Returns how many (0 at the end), or -1
  /// with errno set.
  virtual ssize_t read(uint64_t offset, char* to, size_t count) const = 0;
};

/// The bytes of an open file, read with pread; its size is taken from `fd` when made.
class FileSignatureSource final : public SignatureSource {
 public:
  FileSignatureSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t size() const override { return size_; }
  ssize_t read(uint64_t offset, char* to, size_t count) const override;

 private:
  int fd_;
  uint64_t size_;
};

/// Bytes in memory, which must outlive the source.
class MemorySignatureSource final : public SignatureSource {
 public:
  explicit MemorySignatureSource(std::string_view bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  ssize_t read(uint64_t offset, char* to, size_t count) const override;

 private:
  std::string_view bytes_;
};

/// Reads a signature file in the order a check needs, holding a bounded amount of it whatever
/// it holds: the header and the signature line first (open), then the signature checked over
/// the raw bytes (checkSignature: a hash in a stream for version 2), and only then the items,
/// one at a time, in path order (next), the bytes hashed again as they are parsed so that a
/// file changed between the reads is refused. Every failure is SignatureErrc::garbled_signature
/// saying where and why, or unreadable_signature for a file that cannot be read (an I/O error, a
/// version-1 file too large to check).
class CodeResourcesReader {
 public:
  /// How the items may be read: only once the signature is checked, or without that check (for
  /// tests and the fuzz target: what the reader takes, not whether to trust it).
  enum class Trust { checked, unchecked };

  CodeResourcesReader(const SignatureSource& source, Trust trust = Trust::checked);
  ~CodeResourcesReader();
  CodeResourcesReader(const CodeResourcesReader&) = delete;
  CodeResourcesReader& operator=(const CodeResourcesReader&) = delete;

  /// Reads the header (version, signer, identifier) and the signature line at the file's end.
  [[nodiscard]] Result<> open();
  int version() const { return version_; }
  const PublicKey& signer() const { return signer_; }
  const std::string& identifier() const { return identifier_; }
  const Signature& signature() const { return signature_; }
  uint64_t signedSize() const { return signedSize_; }

  /// Checks the signature against the signer the header names.
  [[nodiscard]] Result<> checkSignature();

  /// The next item into `item`: true, or false after the last, once the bytes parsed have been
  /// found to be those whose signature was checked.
  [[nodiscard]] Result<bool> next(SignedItem& item);

  /// For a reader stopped before its end: reads the rest as next() would and fails as it would,
  /// or, before that, when the file is not what was checked, so that what was read of it can
  /// be trusted and a file it cannot take is refused however far it was read. What follows a
  /// line it cannot take is only hashed. Success after a reader's end.
  [[nodiscard]] Result<> finish();

 private:
  class Lines;
  Error fail(const std::string& why) const;
  Error failAt(size_t line, const std::string& why) const;
  Result<> readAll(uint64_t offset, char* to, size_t count) const;
  Result<> endOfItems();

  const SignatureSource& source_;
  const Trust trust_;
  int version_ = 0;
  PublicKey signer_{};
  std::string identifier_;
  Signature signature_{};
  uint64_t signedSize_ = 0;
  std::string header_;  ///< the bytes of the header, as read by open()
  bool checked_ = false;
  bool ended_ = false;
  std::optional<Error> endFailure_;   ///< what the end of the items found, once reached
  std::optional<Error> itemFailure_;  ///< why next() failed, once it has
  Sha256Digest checkedDigest_{};      ///< SHA-256 of the signed part, as checkSignature() read it
  std::unique_ptr<Lines> lines_;      ///< the item lines, once next() has begun
  std::unique_ptr<Sha256> rehash_;
  size_t lineNumber_ = 0;
  /// The item lines' state: the path before and the lengths of the folders it lies in.
  std::string previous_;
  std::vector<uint16_t> folders_;
};

/// Reads a whole signature file from any bytes without checking its signature. Fails as the
/// reader does for anything that is not exactly in its form.
Result<CodeResources> parseCodeResources(std::string_view bytes);

/// Reads a whole signature file and checks its signature against the signer it records.
Result<CodeResources> readCodeResources(std::string_view bytes);

}  // namespace platform::linux_host
