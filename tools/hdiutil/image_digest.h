// The digest that an image records of its own bytes, with SHA-256 through OpenSSL's libcrypto:
// the bytes are taken in chunks of kDigestChunkBytes (the last one shorter), and the digest is
// the SHA-256 of the chunks' SHA-256 digests one after the other. Chunks can so be digested on
// several threads at once, and any change to any byte, or to the number of bytes, changes it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hdiutil {

inline constexpr size_t kDigestChunkBytes = 1024 * 1024;
/// The number of hex characters of a digest.
inline constexpr size_t kSha256HexSize = 64;

using Sha256Bytes = std::array<unsigned char, 32>;

/// A SHA-256 digest being computed.
class Sha256 {
 public:
  /// Throws std::bad_alloc when libcrypto cannot set the digest up.
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(const void* data, size_t size);
  /// The digest of everything given to update(), after which it starts again from nothing.
  Sha256Bytes finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

/// `bytes` in lower-case hex.
std::string toHex(const Sha256Bytes& bytes);

/// An image's digest of bytes that come in order, as create writes them.
class StreamDigest {
 public:
  void update(const void* data, size_t size);
  /// The digest, in hex, of everything given to update().
  std::string finishHex();

 private:
  Sha256 chunk_;
  size_t inChunk_ = 0;
  Sha256 chunks_;  ///< of the digests of the chunks done
};

/// An image's digest of `size` bytes whose chunks come in any order, from several threads.
class ChunkDigests {
 public:
  explicit ChunkDigests(uint64_t size);

  /// The number of bytes of chunk `index`.
  size_t chunkSize(uint64_t index) const;
  /// Digests chunk `index`. Threads may digest different chunks at once.
  void add(uint64_t index, const void* data);
  /// The digest, in hex, once every chunk is added; empty when one is missing.
  std::string finishHex();

 private:
  uint64_t size_;
  std::vector<Sha256Bytes> digests_;
  std::unique_ptr<std::atomic<bool>[]> done_;
};

}  // namespace hdiutil
