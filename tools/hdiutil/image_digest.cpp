// SHA-256 through libcrypto's EVP interface, and the chunked digest of an image.
#include "image_digest.h"

#include <openssl/evp.h>

#include <new>

namespace hdiutil {

struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (!context_->ctx || EVP_DigestInit_ex(context_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, size_t size) {
  if (size > 0) EVP_DigestUpdate(context_->ctx.get(), data, size);
}

Sha256Bytes Sha256::finish() {
  Sha256Bytes digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(context_->ctx.get(), digest.data(), &size);
  EVP_DigestInit_ex(context_->ctx.get(), EVP_sha256(), nullptr);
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
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

ChunkedDigest::~ChunkedDigest() { stop(true); }

void ChunkedDigest::add(uint64_t index, const void* data, size_t size,
                        std::shared_ptr<const void> keep) {
  Chunk chunk{index, data, size, std::move(keep)};
  if (threads_.empty()) {
    digest(chunk);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    queue_.push_back(std::move(chunk));
  }
  changed_.notify_one();
}

void ChunkedDigest::digest(const Chunk& chunk) {
  Sha256Bytes bytes{};
  unsigned int size = 0;
  EVP_Digest(chunk.data, chunk.size, bytes.data(), &size, EVP_sha256(), nullptr);
  std::lock_guard<std::mutex> hold(lock_);
  if (digests_.size() <= chunk.index) digests_.resize(chunk.index + 1);
  digests_[chunk.index] = bytes;
}

void ChunkedDigest::work() {
  for (;;) {
    Chunk chunk;
    {
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait(hold, [&] { return !queue_.empty() || stopping_; });
      if (abandon_ || queue_.empty()) return;
      chunk = std::move(queue_.front());
      queue_.pop_front();
    }
    digest(chunk);
  }
}

void ChunkedDigest::stop(bool abandon) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    abandon_ = abandon_ || abandon;
  }
  changed_.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  queue_.clear();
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
