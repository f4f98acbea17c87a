// The temporary image file and the digesting output that libarchive writes into.
#include "image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "image_error.h"

namespace hdiutil {
namespace {

// Blocks of the image being written, a chunk of the digest each, and the threads that digest
// them while the next ones fill.
constexpr size_t kOutputBlocks = 6;
constexpr unsigned kHashers = 2;

}  // namespace

TempFile::~TempFile() {
  fd_.reset();
  if (!path_.empty()) unlink(path_.c_str());
}

std::error_code TempFile::createIn(const std::string& folder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate =
        folder + "/.hdiutil-create-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    // 0666 lets the umask decide the image's mode, as for any new file.
    fd_.reset(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd_.valid()) {
      path_ = std::move(candidate);
      return {};
    }
    if (errno != EEXIST) return systemCode(errno);
  }
  return systemCode(EEXIST);
}

std::error_code TempFile::closeFile() {
  const int err = fd_.close();
  return err == 0 ? std::error_code() : systemCode(err);
}

std::error_code TempFile::publishAs(const std::string& target, bool replace) {
  if (replace) {
    if (rename(path_.c_str(), target.c_str()) != 0) return systemCode(errno);
  } else if (link(path_.c_str(), target.c_str()) == 0) {
    unlink(path_.c_str());
  } else if (errno == EEXIST) {
    return systemCode(EEXIST);
  } else {
    // Some file systems have no hard links; fall back on a check just before renaming.
    struct stat st {};
    if (lstat(target.c_str(), &st) == 0) return systemCode(EEXIST);
    if (rename(path_.c_str(), target.c_str()) != 0) return systemCode(errno);
  }
  path_.clear();
  return {};
}

ImageOutput::ImageOutput(int fd)
    : fd_(fd), pool_(kDigestChunkBytes, kOutputBlocks), current_(pool_.take()), digest_(kHashers) {}

int ImageOutput::openArchive(archive* w) {
  archive_write_set_bytes_per_block(w, 0);
  return archive_write_open2(w, this, nullptr, &ImageOutput::writeCallback,
                             &ImageOutput::closeCallback, nullptr);
}

std::string ImageOutput::finishDigest() {
  // The block being filled is the last chunk; what comes next is written, not digested.
  if (current_->size > 0) {
    digest_.add(chunks_++, current_->bytes.get(), current_->size, nullptr);
  }
  digesting_ = false;
  return digest_.finishHex(chunks_);
}

la_ssize_t ImageOutput::writeCallback(archive* w, void* self, const void* data, size_t size) {
  auto* out = static_cast<ImageOutput*>(self);
  if (const int err = out->append(static_cast<const char*>(data), size)) {
    archive_set_error(w, err, "%s", std::strerror(err));
    return -1;
  }
  return static_cast<la_ssize_t>(size);
}

int ImageOutput::closeCallback(archive* w, void* self) {
  const int err = static_cast<ImageOutput*>(self)->flush();
  if (err == 0) return ARCHIVE_OK;
  archive_set_error(w, err, "%s", std::strerror(err));
  return ARCHIVE_FATAL;
}

int ImageOutput::append(const char* data, size_t size) {
  while (size > 0) {
    const size_t room = pool_.blockBytes() - current_->size;
    const size_t n = std::min(size, room);
    std::memcpy(current_->bytes.get() + current_->size, data, n);
    current_->size += n;
    written_ += n;
    data += n;
    size -= n;
    if (current_->size == pool_.blockBytes()) {
      if (const int err = flush()) return err;
    }
  }
  return 0;
}

int ImageOutput::flush() {
  const int err =
      platform::posix::writeAll(fd_, std::string_view(current_->bytes.get(), current_->size));
  if (err != 0) return err;
  if (current_->size < pool_.blockBytes()) {  // the image's end: nothing more comes
    current_->size = 0;
    return 0;
  }
  if (digesting_) digest_.add(chunks_++, current_->bytes.get(), current_->size, current_);
  current_ = pool_.take();
  return 0;
}

}  // namespace hdiutil
