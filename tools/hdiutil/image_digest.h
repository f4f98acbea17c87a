// The digest that an image records of its own bytes, with SHA-256 through OpenSSL's libcrypto:
// the bytes are taken in chunks of kDigestChunkBytes (the last one shorter), and the digest is
// the SHA-256 of the chunks' SHA-256 digests one after the other. Chunks can so be digested on
// several threads at once, and any change to any byte, or to the number of bytes, changes it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hdiutil {

inline constexpr size_t kDigestChunkBytes = size_t{1024} * 1024;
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

/// An image's digest, its chunks digested as they are given, in any order, on threads of its
/// own.
class ChunkedDigest {
 public:
  /// `threads` threads digest the chunks (none: add() digests them itself).
  explicit ChunkedDigest(unsigned threads);
  /// Drops what is queued and ends the threads.
  ~ChunkedDigest();
  ChunkedDigest(const ChunkedDigest&) = delete;
  ChunkedDigest& operator=(const ChunkedDigest&) = delete;

  /// Queues chunk `index`: the `size` bytes at `data` (kDigestChunkBytes but for the last
  /// chunk), which `keep` keeps as they are until they are digested.
  void add(uint64_t index, const void* data, size_t size, std::shared_ptr<const void> keep);

  /// Waits until every chunk given is digested and ends the threads. Returns the digest of
  /// chunks 0 to `count` - 1 in hex, empty when one of them was not given.
  std::string finishHex(uint64_t count);

 private:
  struct Chunk {
    uint64_t index = 0;
    const void* data = nullptr;
    size_t size = 0;
    std::shared_ptr<const void> keep;
  };
  void digest(const Chunk& chunk);
  void work();
  void stop(bool abandon);

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Chunk> queue_;
  std::vector<std::optional<Sha256Bytes>> digests_;  ///< by index (guarded by lock_)
  bool stopping_ = false;
  bool abandon_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace hdiutil
