// The walk over a bundle for its signature, on the folder pool of the tree copy: whoever lists
// a folder deals with its files and links and hands its subfolders on. Items are named
// relative to open folders and opened with O_NOFOLLOW, so no link is ever followed.
//
// A walk reports the failure of the first item in path order, though workers come upon items
// in no fixed order: every difference, and every item that cannot be read, is offered to one
// record that keeps the least path, and an item whose path sorts after the one kept is not
// read at all (nothing it could show would be reported). So the same bundle always gets the
// same answer; the first failure in time (FirstFailure) would not give that.
#include "platform/linux/bundle_walk_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>

#include "platform/code_signature.h"
#include "platform/linux/tree_walk_linux.h"
#include "platform/posix/file_descriptor.h"

namespace platform::linux_host {
namespace {

using posix::ScopedFd;

constexpr int kOpenFile = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;  // never waits on a fifo
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t kReadBuffer = 128 * 1024;  // per worker; larger reads are no faster
constexpr size_t kMaxPath = 4096;           // what a signature file takes
constexpr size_t kMaxTarget = 4095;         // the longest link target Linux makes

const char* describe(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return "a folder";
    case S_IFREG: return "a file";
    case S_IFLNK: return "a link";
    case S_IFIFO: return "a named pipe";
    case S_IFSOCK: return "a socket";
    case S_IFCHR:
    case S_IFBLK: return "a device";
    default: return "an unknown kind of item";
  }
}

const char* describe(ItemKind kind) {
  switch (kind) {
    case ItemKind::folder: return "a folder";
    case ItemKind::file: return "a file";
    case ItemKind::link: return "a link";
  }
  return "an unknown kind of item";
}

std::string octal(uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

/// The failure of the first item in path order offered so far.
class FirstDifference {
 public:
  /// True when a difference at `path` would be kept: none is, or the one kept sorts after it.
  bool wouldLead(const std::string& path) {
    if (!any_.load(std::memory_order_acquire)) return true;
    const std::lock_guard<std::mutex> guard(lock_);
    return path < path_;
  }

  /// A difference at `path`, which the error's text names, followed by `details`.
  void offer(const std::string& path, SignatureErrc code, const std::string& details = {}) {
    offer(path, [&] { return Error(code, quoteName(path) + details); });
  }

  /// An OS error `err` at `path` (the bundle itself when empty).
  void offerOsError(const std::string& path, int err) {
    offer(path, [&] {
      return Error::fromErrno(err,
                              "could not read " + (path.empty() ? "the bundle" : quoteName(path)));
    });
  }

  /// The difference kept, and the path it is at.
  std::optional<Error> take(std::string& path) {
    const std::lock_guard<std::mutex> guard(lock_);
    path = path_;
    return std::move(error_);
  }

 private:
  template <class MakeError>
  void offer(const std::string& path, const MakeError& makeError) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (error_ && !(path < path_)) return;
    path_ = path;
    error_ = makeError();
    any_.store(true, std::memory_order_release);
  }

  std::atomic<bool> any_{false};
  std::mutex lock_;  ///< guards path_ and error_
  std::string path_;
  std::optional<Error> error_;
};

/// A folder of the bundle, opened below the bundle only while it is listed.
struct Folder : FolderPool::Folder {
  const SignedItem* expected = nullptr;  ///< checking: what the signature records for it
};

class BundleWalk {
 public:
  /// Lists the bundle when `expected` is null, else compares it with `expected`.
  BundleWalk(const CodeResources* expected, unsigned workers)
      : expected_(expected), workers_(std::max(1u, workers)) {
    if (expected_) seen_.assign(expected_->items.size(), 0);
  }

  BundleWalkResult run(int bundle) {
    top_ = bundle;
    Worker first(*this);
    pool_.run(std::make_unique<Folder>(), first, workers_,
              [this] { return std::make_unique<Worker>(*this); });

    if (expected_) {
      // The first item recorded and never come upon is missing, unless a failure before it was
      // found (then items under a folder not looked into are among those never come upon).
      for (size_t i = 0; i < seen_.size(); ++i) {
        if (seen_[i]) continue;
        if (difference_.wouldLead(expected_->items[i].path)) {
          difference_.offer(expected_->items[i].path, SignatureErrc::item_missing);
        }
        break;
      }
    }
    if (auto difference = difference_.take(out_.failedItem)) {
      out_.verdict = std::move(*difference);
      return std::move(out_);
    }
    std::sort(out_.items.begin(), out_.items.end(),
              [](const SignedItem& a, const SignedItem& b) { return a.path < b.path; });
    return std::move(out_);
  }

 private:
  class Worker : public FolderPool::Worker {
   public:
    explicit Worker(BundleWalk& walk) : walk_(walk) {}

    void list(FolderPool::Folder& pooled) override {
      auto& folder = static_cast<Folder&>(pooled);
      if (int err = listFolder(folder)) walk_.difference_.offerOsError(folder.entry, err);
      if (!found_.empty()) {
        const std::lock_guard<std::mutex> guard(walk_.itemsLock_);
        std::move(found_.begin(), found_.end(), std::back_inserter(walk_.out_.items));
        found_.clear();
      }
    }

    void finish(FolderPool::Folder&) override {}

   private:
    bool checking() const { return walk_.expected_ != nullptr; }

    /// Keeps an item for the signature.
    SignedItem& found(const std::string& path, ItemKind kind, uint32_t mode) {
      SignedItem& item = found_.emplace_back();
      item.path = path;
      item.kind = kind;
      item.mode = mode;
      return item;
    }

    /// What the signature records at `path` (nothing when it records nothing there), now seen.
    const SignedItem* expect(const std::string& path) {
      const SignedItem* item = walk_.expected_->find(path);
      if (item) walk_.seen_[static_cast<size_t>(item - walk_.expected_->items.data())] = 1;
      return item;
    }

    /// Deals with the folder itself and its entries. Returns 0 or the errno value of what
    /// stopped it from listing the folder; the failures of its entries are offered as they come.
    int listFolder(Folder& folder) {
      // A failure found since it was queued may have made it pointless.
      if (!walk_.difference_.wouldLead(folder.entry)) return 0;
      // Opened below the bundle, so that how deep a folder lies never decides how many
      // descriptors are open; closed once it is listed.
      const ScopedFd fd(openBelow(walk_.top_, folder.entry, kOpenFolder));
      if (!fd.valid()) return errno;
      if (!folder.entry.empty()) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return errno;
        const uint32_t mode = st.st_mode & 07777;
        if (!checking()) {
          found(folder.entry, ItemKind::folder, mode);
        } else if (mode != folder.expected->mode) {
          walk_.difference_.offer(
              folder.entry, SignatureErrc::mode_changed,
              " (now " + octal(mode) + ", signed " + octal(folder.expected->mode) + ")");
          // What lies under it sorts after it: nothing there could be reported.
          return 0;
        }
      }
      return forEachEntry(fd.get(), [&](const char* name, mode_t kind, int statError) {
        std::string path = joinEntry(folder.entry, name);
        if (path == kSignatureFolder) return 0;
        // One item that cannot be read does not keep the others, which may sort before it,
        // from being looked at.
        const int err = statError ? statError : item(folder, fd.get(), name, path, kind);
        if (err != 0) walk_.difference_.offerOsError(path, err);
        return 0;
      });
    }

    /// Deals with the entry `name` of `folder`, whose kind `kind` is. Returns 0 or the errno
    /// value that kept it from being read.
    int item(Folder& folder, int dir, const char* name, const std::string& path, mode_t kind) {
      const SignedItem* expected = nullptr;
      if (checking()) {
        expected = expect(path);
        if (!expected) {
          walk_.difference_.offer(path, SignatureErrc::item_not_covered);
          return 0;
        }
        const bool sameKind = (kind == S_IFDIR && expected->kind == ItemKind::folder) ||
                              (kind == S_IFREG && expected->kind == ItemKind::file) ||
                              (kind == S_IFLNK && expected->kind == ItemKind::link);
        if (!sameKind) {
          walk_.difference_.offer(path, SignatureErrc::kind_changed,
                                  std::string(" (now ") + describe(kind) + ", signed " +
                                      describe(expected->kind) + ")");
          return 0;
        }
        // Nothing here or below could come before the difference kept; the bundle's
        // identifier is read all the same.
        if (path != kInfoPlistPath && !walk_.difference_.wouldLead(path)) return 0;
      } else if (path.size() > kMaxPath) {
        return ENAMETOOLONG;
      } else if (!walk_.difference_.wouldLead(path)) {
        return 0;  // the signature is refused whatever this item holds
      }
      switch (kind) {
        case S_IFDIR: {
          auto child = std::make_unique<Folder>();
          child->name = name;
          child->entry = path;
          child->expected = expected;
          walk_.pool_.add(folder, std::move(child));
          return 0;
        }
        case S_IFREG: return file(dir, name, path, expected);
        case S_IFLNK: return link(dir, name, path, expected);
        default:
          walk_.difference_.offer(path, SignatureErrc::unsupported_item,
                                  std::string(" (") + describe(kind) + ")");
          return 0;
      }
    }

    int file(int dir, const char* name, const std::string& path, const SignedItem* expected) {
      const ScopedFd fd(::openat(dir, name, kOpenFile));
      if (!fd.valid()) return errno;
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return errno;
      if (!S_ISREG(st.st_mode)) return EAGAIN;  // replaced while we looked
      const uint32_t mode = st.st_mode & 07777;
      const bool isInfoPlist = path == kInfoPlistPath;
      if (expected && !isInfoPlist && mode != expected->mode) {
        walk_.difference_.offer(path, SignatureErrc::mode_changed,
                                " (now " + octal(mode) + ", signed " + octal(expected->mode) + ")");
        return 0;
      }
      if (expected && !isInfoPlist && static_cast<uint64_t>(st.st_size) != expected->size) {
        walk_.difference_.offer(path, SignatureErrc::file_differs);
        return 0;
      }
      ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
      std::string* keep = nullptr;
      if (isInfoPlist && static_cast<uint64_t>(st.st_size) <= kMaxInfoPlistSize) {
        walk_.out_.infoPlist.emplace();  // only this worker comes upon this path
        keep = &*walk_.out_.infoPlist;
      }
      uint64_t size = 0;
      if (!buffer_) buffer_.reset(new char[kReadBuffer]);
      for (;;) {
        const ssize_t n =
            posix::retryOnInterrupt([&] { return ::read(fd.get(), buffer_.get(), kReadBuffer); });
        if (n < 0) return errno;
        if (n == 0) break;
        digest_.update(buffer_.get(), static_cast<size_t>(n));
        size += static_cast<uint64_t>(n);
        if (keep && size <= kMaxInfoPlistSize) {
          keep->append(buffer_.get(), static_cast<size_t>(n));
        } else if (keep) {  // grew while we read it
          walk_.out_.infoPlist.reset();
          keep = nullptr;
        }
      }
      const Sha256Digest digest = digest_.finish();
      if (!expected) {
        SignedItem& item = found(path, ItemKind::file, mode);
        item.size = size;
        item.digest = digest;
      } else if (mode != expected->mode) {
        walk_.difference_.offer(path, SignatureErrc::mode_changed,
                                " (now " + octal(mode) + ", signed " + octal(expected->mode) + ")");
      } else if (size != expected->size || digest != expected->digest) {
        walk_.difference_.offer(path, SignatureErrc::file_differs);
      }
      return 0;
    }

    int link(int dir, const char* name, const std::string& path, const SignedItem* expected) {
      struct stat st {};
      if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
      if (!S_ISLNK(st.st_mode)) return EAGAIN;  // replaced while we looked
      char target[PATH_MAX + 1];
      const ssize_t n = ::readlinkat(dir, name, target, sizeof target);
      if (n < 0) return errno;
      if (static_cast<size_t>(n) > kMaxTarget) return ENAMETOOLONG;
      const std::string_view now(target, static_cast<size_t>(n));
      const uint32_t mode = st.st_mode & 07777;
      if (!expected) {
        found(path, ItemKind::link, mode).target = now;
      } else if (mode != expected->mode) {
        walk_.difference_.offer(path, SignatureErrc::mode_changed,
                                " (now " + octal(mode) + ", signed " + octal(expected->mode) + ")");
      } else if (now != expected->target) {
        walk_.difference_.offer(
            path, SignatureErrc::link_retargeted,
            " (now to " + quoteName(now) + ", signed " + quoteName(expected->target) + ")");
      }
      return 0;
    }

    BundleWalk& walk_;
    std::vector<SignedItem> found_;  ///< listing: items of the folder being listed
    Sha256 digest_;
    std::unique_ptr<char[]> buffer_;
  };

  const CodeResources* const expected_;
  const unsigned workers_;
  int top_ = -1;  ///< the bundle's folder, the caller's, open for the whole walk
  BundleWalkResult out_;
  std::vector<char> seen_;  ///< checking: one flag per recorded item, each set by one worker
  std::mutex itemsLock_;    ///< guards out_.items
  FirstDifference difference_;
  FolderPool pool_;
};

}  // namespace

BundleWalkResult listBundle(int bundle, unsigned workers) {
  return BundleWalk(nullptr, workers).run(bundle);
}

BundleWalkResult compareBundle(int bundle, const CodeResources& expected, unsigned workers) {
  return BundleWalk(&expected, workers).run(bundle);
}

}  // namespace platform::linux_host
