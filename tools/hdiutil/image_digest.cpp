// SHA-256 through libcrypto's EVP interface, and the chunked digest of an image.
#include "image_digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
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

void StreamDigest::update(const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const size_t n = std::min(size, kDigestChunkBytes - inChunk_);
    chunk_.update(bytes, n);
    inChunk_ += n;
    bytes += n;
    size -= n;
    if (inChunk_ == kDigestChunkBytes) {
      chunks_.update(chunk_.finish().data(), sizeof(Sha256Bytes));
      inChunk_ = 0;
    }
  }
}

std::string StreamDigest::finishHex() {
  if (inChunk_ > 0) chunks_.update(chunk_.finish().data(), sizeof(Sha256Bytes));
  inChunk_ = 0;
  return toHex(chunks_.finish());
}

ChunkDigests::ChunkDigests(uint64_t size)
    : size_(size),
      digests_((size + kDigestChunkBytes - 1) / kDigestChunkBytes),
      done_(new std::atomic<bool>[digests_.size()]) {
  for (size_t i = 0; i < digests_.size(); ++i) done_[i] = false;
}

size_t ChunkDigests::chunkSize(uint64_t index) const {
  const uint64_t start = index * kDigestChunkBytes;
  return start >= size_ ? 0 : static_cast<size_t>(std::min<uint64_t>(kDigestChunkBytes, size_ - start));
}

void ChunkDigests::add(uint64_t index, const void* data) {
  if (index >= digests_.size()) return;
  unsigned int size = 0;
  EVP_Digest(data, chunkSize(index), digests_[index].data(), &size, EVP_sha256(), nullptr);
  done_[index] = true;
}

std::string ChunkDigests::finishHex() {
  Sha256 all;
  for (size_t i = 0; i < digests_.size(); ++i) {
    if (!done_[i]) return {};
    all.update(digests_[i].data(), digests_[i].size());
  }
  return toHex(all.finish());
}

}  // namespace hdiutil
