// The temporary image file and the digesting output that libarchive writes into.
#include "image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "image_error.h"

namespace hdiutil {
namespace {

constexpr size_t kOutputBufferBytes = 1024 * 1024;

}  // namespace

TempFile::~TempFile() {
  fd_.reset();
  if (!path_.empty()) unlink(path_.c_str());
}

std::error_code TempFile::createIn(const std::string& folder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = folder + "/.hdiutil-create-" + std::to_string(getpid()) + "-" +
                            std::to_string(attempt);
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

ImageOutput::ImageOutput(int fd) : fd_(fd), buffer_(kOutputBufferBytes) {}

int ImageOutput::openArchive(archive* w) {
  archive_write_set_bytes_per_block(w, 0);
  return archive_write_open2(w, this, nullptr, &ImageOutput::writeCallback,
                             &ImageOutput::closeCallback, nullptr);
}

std::string ImageOutput::finishDigest() {
  digesting_ = false;
  return digest_.finishHex();
}

la_ssize_t ImageOutput::writeCallback(archive* w, void* self, const void* data, size_t size) {
  auto* out = static_cast<ImageOutput*>(self);
  const char* bytes = static_cast<const char*>(data);
  if (out->digesting_) out->digest_.update(bytes, size);
  int err = 0;
  if (out->used_ + size > out->buffer_.size()) err = out->flush();
  if (err == 0 && size >= out->buffer_.size()) {
    err = platform::posix::writeAll(out->fd_, std::string_view(bytes, size));
  } else if (err == 0) {
    std::memcpy(out->buffer_.data() + out->used_, bytes, size);
    out->used_ += size;
  }
  if (err != 0) {
    archive_set_error(w, err, "%s", std::strerror(err));
    return -1;
  }
  out->written_ += size;
  return static_cast<la_ssize_t>(size);
}

int ImageOutput::closeCallback(archive* w, void* self) {
  const int err = static_cast<ImageOutput*>(self)->flush();
  if (err == 0) return ARCHIVE_OK;
  archive_set_error(w, err, "%s", std::strerror(err));
  return ARCHIVE_FATAL;
}

int ImageOutput::flush() {
  const int err = platform::posix::writeAll(fd_, std::string_view(buffer_.data(), used_));
  used_ = 0;
  return err;
}

}  // namespace hdiutil
