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
#include "platform/linux/open_flags_linux.h"

namespace hdiutil {
namespace {

using platform::posix::retryOnInterrupt;
using platform::posix::ScopedFd;

// Blocks are held by the hashers until digested and by the disk writers until the files in
// them are written, so the memory they take is the bytes read per second times how long a
// block is held; a quarter of a digest chunk is held a quarter as long as a whole one. Sixteen
// such blocks attach as fast as eight whole chunks did, with 4 MiB less.
constexpr size_t kBlockBytes = kDigestChunkBytes / 4;
constexpr size_t kMaxBlocks = 16;
static_assert(kDigestChunkBytes % kBlockBytes == 0, "a block never straddles two chunks");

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

// SHA-256 takes more than half a second a GiB on one processor.
unsigned ImageStream::defaultHashers() {
  return std::clamp(platform::linux_host::usableProcessors() / 4, 1u, 4u);
}

Result<std::unique_ptr<ImageStream>> ImageStream::open(const std::string& hostPath,
                                                       const std::string& context,
                                                       unsigned hashers) {
  ScopedFd fd(::open(hostPath.c_str(), platform::linux_host::kOpenFileThroughLink));
  if (!fd.valid()) return Error::fromErrno(errno, context);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Error::fromErrno(errno, context);
  if (S_ISDIR(st.st_mode)) return Error::fromErrno(EISDIR, context);
  if (!S_ISREG(st.st_mode)) return Error(ImageErrc::not_an_image, context + " (not a file)");
  return std::unique_ptr<ImageStream>(
      new ImageStream(std::move(fd), static_cast<uint64_t>(st.st_size), context, hashers));
}

ImageStream::ImageStream(ScopedFd fd, uint64_t size, std::string context, unsigned hashers)
    : fd_(std::move(fd)),
      size_(size),
      tailStart_(size >= kImageTailBytes ? size - kImageTailBytes : 0),
      context_(std::move(context)),
      pool_(static_cast<size_t>(std::min<uint64_t>(kBlockBytes, size_)), kMaxBlocks),
      digest_(hashers) {}

ImageStream::~ImageStream() = default;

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

la_ssize_t ImageStream::nextBlock(const void** buffer) {
  if (readErrno_ != 0) return -1;
  if (offset_ >= size_) return 0;
  std::shared_ptr<Block> block = pool_.take();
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
  // Every read but the last fills a block, and a block is a whole part of a chunk, so that a
  // block never straddles two chunks.
  if (offset_ < tailStart_) {
    const auto size = static_cast<size_t>(std::min<uint64_t>(block->size, tailStart_ - offset_));
    const uint64_t end = offset_ + size;
    digest_.addPiece(offset_, block->bytes.get(), size,
                     end % kDigestChunkBytes == 0 || end == tailStart_, block);
  }
  offset_ += block->size;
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

Result<IntegrityCheck> ImageStream::check() {
  if (checked_) return *checked_;
  const void* ignored = nullptr;
  la_ssize_t n = 0;
  while ((n = nextBlock(&ignored)) > 0) {
  }
  if (n < 0) return Error::fromErrno(readErrno_, context_);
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
  const uint64_t chunks = (tailStart_ + kDigestChunkBytes - 1) / kDigestChunkBytes;
  if (digest_.finishHex(chunks) != *recorded) {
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
  const ssize_t n = retryOnInterrupt(
      [&] { return ::pread(fd_.get(), last.data(), last.size(), static_cast<off_t>(tailStart_)); });
  if (n != static_cast<ssize_t>(last.size()) || !parseEndRecord(last)) {
    return IntegrityCheck{Integrity::kNoRecord, "it does not end with an end record"};
  }
  return check();
}

}  // namespace hdiutil
