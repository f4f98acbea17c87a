// SHA-256 through libcrypto, and the chunked digest of an image.
//
// libcrypto's SHA-256 functions of its own, not the EVP interface: EVP reads the system's
// OpenSSL configuration and sets up a provider with every algorithm it has, which maps about
// 2 MiB more of the library into the tool (measured as the resident set of attach) for the one
// digest that an image's layout fixes. Both run the same code for the digest itself. These
// functions are marked deprecated since OpenSSL 3.0 in favour of EVP, and are still part of
// it; the mark is silenced here only.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "image_digest.h"

#include <openssl/sha.h>

#include <algorithm>
#include <new>

namespace hdiutil {

struct Sha256::Context {
  SHA256_CTX ctx;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (SHA256_Init(&context_->ctx) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, size_t size) {
  if (size > 0) SHA256_Update(&context_->ctx, data, size);
}

Sha256Bytes Sha256::finish() {
  Sha256Bytes digest{};
  SHA256_Final(digest.data(), &context_->ctx);
  SHA256_Init(&context_->ctx);
  return digest;
}

std::string toHex(const Sha256Bytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (const unsigned char b : bytes) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0xf];
  }
  return hex;
}

ChunkedDigest::ChunkedDigest(unsigned threads) {
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    hashers_.push_back(std::make_unique<Hasher>());
  }
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this, hasher = hashers_[i].get()] { work(*hasher); });
  }
}

ChunkedDigest::~ChunkedDigest() { stop(true); }

void ChunkedDigest::add(uint64_t index, const void* data, size_t size,
                        std::shared_ptr<const void> keep) {
  addPiece(index * kDigestChunkBytes, data, size, true, std::move(keep));
}

void ChunkedDigest::addPiece(uint64_t offset, const void* data, size_t size, bool endsChunk,
                             std::shared_ptr<const void> keep) {
  Piece piece{offset, data, size, endsChunk, std::move(keep)};
  Hasher& hasher = *hashers_[offset / kDigestChunkBytes % hashers_.size()];
  if (threads_.empty()) {
    digest(hasher, piece);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    hasher.queue.push_back(std::move(piece));
  }
  hasher.ready.notify_one();
}

void ChunkedDigest::digest(Hasher& hasher, const Piece& piece) {
  hasher.running.update(piece.data, piece.size);
  if (!piece.endsChunk) return;
  const Sha256Bytes bytes = hasher.running.finish();
  const uint64_t index = piece.offset / kDigestChunkBytes;
  std::lock_guard<std::mutex> hold(lock_);
  if (digests_.size() <= index) digests_.resize(index + 1);
  digests_[index] = bytes;
}

void ChunkedDigest::work(Hasher& hasher) {
  for (;;) {
    Piece piece;
    {
      std::unique_lock<std::mutex> hold(lock_);
      hasher.ready.wait(hold, [&] { return !hasher.queue.empty() || stopping_; });
      if (abandon_ || hasher.queue.empty()) return;
      piece = std::move(hasher.queue.front());
      hasher.queue.pop_front();
    }
    digest(hasher, piece);
  }
}

void ChunkedDigest::stop(bool abandon) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    abandon_ = abandon_ || abandon;
  }
  for (auto& hasher : hashers_) hasher->ready.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  for (auto& hasher : hashers_) hasher->queue.clear();
}

std::string ChunkedDigest::finishHex(uint64_t count) {
  stop(false);
  Sha256 all;
  for (uint64_t i = 0; i < count; ++i) {
    if (i >= digests_.size() || !digests_[i]) return {};
    all.update(digests_[i]->data(), digests_[i]->size());
  }
  return toHex(all.finish());
}

}  // namespace hdiutil
