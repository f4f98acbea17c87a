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

/// An image's digest, its chunks digested as they are given on threads of its own: a chunk
/// whole, or in pieces given in order. Each thread takes every n-th chunk, so that the pieces
/// of one chunk are digested in order by one thread.
class ChunkedDigest {
 public:
  /// `threads` threads digest the chunks (none: add() digests them itself).
  explicit ChunkedDigest(unsigned threads);
  /// Drops what is queued and ends the threads.
  ~ChunkedDigest();
  ChunkedDigest(const ChunkedDigest&) = delete;
  ChunkedDigest& operator=(const ChunkedDigest&) = delete;

  /// Queues chunk `index` whole: the `size` bytes at `data` (kDigestChunkBytes but for the
  /// last chunk), which `keep` keeps as they are until they are digested.
  void add(uint64_t index, const void* data, size_t size, std::shared_ptr<const void> keep);

  /// Queues the `size` bytes at `data`, which begin `offset` bytes into what is digested and
  /// lie within one chunk; `endsChunk` when they are its last. The pieces of a chunk must come
  /// in order, and the first of them at the chunk's start.
  void addPiece(uint64_t offset, const void* data, size_t size, bool endsChunk,
                std::shared_ptr<const void> keep);

  /// Waits until every chunk given is digested and ends the threads. Returns the digest of
  /// chunks 0 to `count` - 1 in hex, empty when one of them was not given whole.
  std::string finishHex(uint64_t count);

 private:
  struct Piece {
    uint64_t offset = 0;
    const void* data = nullptr;
    size_t size = 0;
    bool endsChunk = false;
    std::shared_ptr<const void> keep;
  };
  /// One thread's chunks, and the digest of the one it is in.
  struct Hasher {
    std::deque<Piece> queue;  ///< guarded by lock_
    std::condition_variable ready;
    Sha256 running;
  };
  void digest(Hasher& hasher, const Piece& piece);
  void work(Hasher& hasher);
  void stop(bool abandon);

  std::mutex lock_;
  std::vector<std::unique_ptr<Hasher>> hashers_;     ///< one per thread; one of no thread's if none
  std::vector<std::optional<Sha256Bytes>> digests_;  ///< by index (guarded by lock_)
  bool stopping_ = false;
  bool abandon_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace hdiutil
