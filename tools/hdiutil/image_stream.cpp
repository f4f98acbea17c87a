// Reading an image file for libarchive while another thread computes its digest.
#include "image_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "image_layout.h"
#include "platform/linux/host_linux.h"

namespace hdiutil {
namespace {

using platform::posix::retryOnInterrupt;
using platform::posix::ScopedFd;

// Large reads keep attach fast; a block is a chunk of the digest. Blocks are held by the
// hashers until digested and by the disk writers until the files in them are written; the
// most there may be bounds the memory.
constexpr size_t kBlockBytes = kDigestChunkBytes;
constexpr size_t kMaxBlocks = 16;

/// Reads up to `size` bytes at the file's current position, fewer only at its end. Returns
/// the count, or -1 with errno set.
ssize_t readFully(int fd, char* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = retryOnInterrupt([&] { return ::read(fd, buffer + got, size - got); });
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

Result<std::unique_ptr<ImageStream>> ImageStream::open(const std::string& hostPath,
                                                       const std::string& context) {
  ScopedFd fd(::open(hostPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno(errno, context);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Error::fromErrno(errno, context);
  if (S_ISDIR(st.st_mode)) return Error::fromErrno(EISDIR, context);
  if (!S_ISREG(st.st_mode)) return Error(ImageErrc::not_an_image, context + " (not a file)");
  return std::unique_ptr<ImageStream>(
      new ImageStream(std::move(fd), static_cast<uint64_t>(st.st_size), context));
}

ImageStream::ImageStream(ScopedFd fd, uint64_t size, std::string context)
    : fd_(std::move(fd)),
      size_(size),
      tailStart_(size >= kImageTailBytes ? size - kImageTailBytes : 0),
      context_(std::move(context)),
      digests_(tailStart_) {
  // SHA-256 takes more than half a second a GiB on one processor: enough hashers that they
  // keep up with the writers.
  const unsigned hashers = std::clamp(platform::linux_host::usableProcessors() / 4, 1u, 4u);
  for (unsigned i = 0; i < hashers; ++i) hashers_.emplace_back([this] { hashBlocks(); });
}

ImageStream::~ImageStream() {
  stopHashers(true);
  toHash_.clear();
  current_.reset();
}

int ImageStream::openArchive(archive* a) {
  // No skip callback: libarchive reads past what it skips, so every byte reaches the hasher.
  return archive_read_open2(a, this, nullptr, &ImageStream::readCallback, nullptr, nullptr);
}

la_ssize_t ImageStream::readCallback(archive* a, void* self, const void** buffer) {
  auto* stream = static_cast<ImageStream*>(self);
  const la_ssize_t n = stream->nextBlock(buffer);
  if (n < 0) archive_set_error(a, stream->readErrno_, "%s", std::strerror(stream->readErrno_));
  return n;
}

std::shared_ptr<ImageStream::Block> ImageStream::takeBlock() {
  std::unique_lock<std::mutex> hold(poolLock_);
  if (free_.empty() && blocks_.size() < kMaxBlocks) {
    blocks_.push_back(std::make_unique<Block>());
    blocks_.back()->bytes.reset(new char[std::min<uint64_t>(kBlockBytes, size_)]);
    free_.push_back(blocks_.back().get());
  }
  blockFree_.wait(hold, [&] { return !free_.empty(); });
  Block* block = free_.back();
  free_.pop_back();
  return std::shared_ptr<Block>(block, [this](Block* b) {
    {
      std::lock_guard<std::mutex> giveBack(poolLock_);
      free_.push_back(b);
    }
    blockFree_.notify_one();
  });
}

la_ssize_t ImageStream::nextBlock(const void** buffer) {
  if (readErrno_ != 0) return -1;
  if (offset_ >= size_) return 0;
  std::shared_ptr<Block> block = takeBlock();
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlockBytes, size_ - offset_));
  const ssize_t n = readFully(fd_.get(), block->bytes.get(), want);
  if (n < 0) {
    readErrno_ = errno;
    return -1;
  }
  if (n == 0) return 0;  // the file shrank: check() sees that offset_ falls short of size_
  block->size = static_cast<size_t>(n);
  block->offset = offset_;
  if (offset_ + block->size > tailStart_) {
    const size_t from = offset_ >= tailStart_ ? 0 : static_cast<size_t>(tailStart_ - offset_);
    tail_.append(block->bytes.get() + from, block->size - from);
  }
  offset_ += block->size;
  {
    std::lock_guard<std::mutex> hold(lock_);
    toHash_.push_back(block);
  }
  changed_.notify_all();
  *buffer = block->bytes.get();
  current_ = std::move(block);
  return n;
}

std::shared_ptr<const void> ImageStream::share(const void* data, size_t size) const {
  if (!current_) return nullptr;
  const char* bytes = static_cast<const char*>(data);
  const char* begin = current_->bytes.get();
  if (bytes < begin || bytes + size > begin + current_->size) return nullptr;
  return current_;
}

void ImageStream::hashBlocks() {
  for (;;) {
    std::shared_ptr<const Block> block;
    {
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait(hold, [&] { return !toHash_.empty() || stopping_; });
      if (abandon_ || (stopping_ && toHash_.empty())) return;
      block = std::move(toHash_.front());
      toHash_.pop_front();
    }
    // Blocks begin at whole chunks; one that does not (the file shrank while it was read)
    // leaves its chunk out, and the digest out of reach.
    const uint64_t chunk = block->offset / kDigestChunkBytes;
    if (block->offset < tailStart_ && block->offset % kDigestChunkBytes == 0 &&
        block->size >= digests_.chunkSize(chunk)) {
      digests_.add(chunk, block->bytes.get());
    }
  }
}

void ImageStream::stopHashers(bool abandon) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    abandon_ = abandon_ || abandon;
  }
  changed_.notify_all();
  for (auto& hasher : hashers_) hasher.join();
  hashers_.clear();
}

Result<IntegrityCheck> ImageStream::check() {
  if (checked_) return *checked_;
  const void* ignored = nullptr;
  la_ssize_t n = 0;
  while ((n = nextBlock(&ignored)) > 0) {
  }
  if (n < 0) return Error::fromErrno(readErrno_, context_);
  stopHashers(false);
  checked_ = judge();
  return *checked_;
}

IntegrityCheck ImageStream::judge() {
  if (size_ < kImageTailBytes) return {Integrity::kNoRecord, "it is too short to be an image"};
  if (offset_ != size_) return {Integrity::kNoRecord, "it was cut short while it was read"};
  const auto recorded = parseEndRecord(std::string_view(tail_).substr(0, kEndRecordBytes));
  if (!recorded) {
    return {Integrity::kNoRecord, "its last bytes are not an end record: cut short or added to"};
  }
  if (tail_ != imageTail(tail_.substr(0, kEndRecordBytes))) {
    return {Integrity::kDamaged, "its end is damaged"};
  }
  if (digests_.finishHex() != *recorded) {
    return {Integrity::kDamaged, "its contents do not match the digest it records"};
  }
  return {Integrity::kIntact, {}};
}

Result<IntegrityCheck> ImageStream::checkIfOurs() {
  if (checked_) return *checked_;
  if (size_ < kImageTailBytes) {
    return IntegrityCheck{Integrity::kNoRecord, "it is too short to be an image"};
  }
  std::string last(kEndRecordBytes, '\0');
  const ssize_t n = retryOnInterrupt([&] {
    return ::pread(fd_.get(), last.data(), last.size(), static_cast<off_t>(tailStart_));
  });
  if (n != static_cast<ssize_t>(last.size()) || !parseEndRecord(last)) {
    return IntegrityCheck{Integrity::kNoRecord, "it does not end with an end record"};
  }
  return check();
}

}  // namespace hdiutil
