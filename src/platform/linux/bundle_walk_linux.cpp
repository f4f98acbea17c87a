// The walk over a bundle for its signature. One thread walks the tree in byte order of the
// items' paths, which is the order of a signature file, so that checking merges the two in one
// pass, holding neither (a signature file may list millions of items; what the check holds is
// one sorted listing per folder it is in): a difference of kind, mode or link target is found
// in order, and the walk stops at the first one. Files are hashed on a few workers meanwhile; a
// file's difference found there is offered to one record that keeps the least path, and a file
// whose path sorts after the one kept is not read at all. So the same bundle always gets the same
// answer, whatever the workers' timing.
//
// Byte order of full paths is not an order a depth-first walk gives by itself ("a-c" sorts
// before "a/b"), but within one folder it is: each entry is sorted under its name and, for a
// folder, what it holds as one run under its name and "/". So the walk holds one sorted
// listing per folder it is in, and goes into a subfolder when its run comes. Items are named
// relative to open folders and opened with O_NOFOLLOW or below the bundle without passing
// through any link, so no link is ever followed; only the few innermost folders of the walk
// keep a descriptor open, the others are opened again from the bundle when the walk comes back
// to them, so that how deep a bundle goes never decides how many descriptors are open.
#include "platform/linux/bundle_walk_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/code_signature.h"
#include "platform/linux/copied_digests_linux.h"
#include "platform/linux/open_flags_linux.h"
#include "platform/linux/tree_walk_linux.h"
#include "platform/posix/file_descriptor.h"

namespace platform::linux_host {
namespace {

using posix::ScopedFd;

constexpr size_t kReadBuffer = size_t{128} * 1024;  // per worker; larger reads are no faster
constexpr size_t kMaxPath = 4096;                   // what a signature file takes
constexpr size_t kMaxTarget = 4095;                 // the longest link target Linux makes
constexpr size_t kHeldLevels = 16;                  // folders of the walk that keep a descriptor

std::string modeChange(uint32_t now, uint32_t signedMode) {
  return " (now " + describeMode(now) + ", signed " + describeMode(signedMode) + ")";
}

/// The failure of the first item in path order offered so far.
class FirstDifference {
 public:
  /// True when a failure at `path` would be kept: none is, or the one kept sorts after it.
  bool wouldLead(const std::string& path) {
    if (!any_.load(std::memory_order_acquire)) return true;
    const std::lock_guard<std::mutex> guard(lock_);
    return path < path_;
  }

  /// A difference at `path`, which the error's text names, followed by `details`.
  void offer(const std::string& path, SignatureErrc code, const std::string& details = {}) {
    offer(path, [&] { return Error(code, quoteName(path) + details); });
  }

  /// An OS error `err` at `path` of the item `shown` (the bundle itself when empty).
  void offerOsError(const std::string& path, int err, const std::string& shown) {
    offer(path, [&] {
      return Error::fromErrno(
          err, "could not read " + (shown.empty() ? "the bundle" : quoteName(shown)));
    });
  }
  void offerOsError(const std::string& path, int err) { offerOsError(path, err, path); }

  /// The failure kept, and the path it is at.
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

/// An item of the bundle as the walk comes upon it.
struct TreeItem {
  std::string path;    ///< where it sorts: its path, or for a folder it could not list, the
                       ///< folder's path and "/"
  std::string shown;   ///< the path an error names
  mode_t kind = 0;     ///< S_IFDIR, S_IFREG, S_IFLNK, ...
  int error = 0;       ///< errno value of what kept it from being read; the walk ends there
  uint32_t mode = 0;   ///< folders and links: the permission bits (files: read by a worker)
  std::string target;  ///< links
};

/// The items of a bundle in byte order of their paths.
class OrderedTree {
 public:
  explicit OrderedTree(int top) : top_(top) {}

  /// The next item into `item`; false after the last. After an item with `error` set, the
  /// walk cannot go on.
  bool next(TreeItem& item) {
    item.error = 0;
    item.mode = 0;
    item.target.clear();
    if (!started_) {
      started_ = true;
      if (const int err = enter("", top_, ".")) return failed(item, "", "", err);
    }
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.at == level.keys.size()) {
        levels_.pop_back();
        continue;
      }
      const Key& key = level.keys[level.at++];
      const bool contents = key.name.back() == '/';
      const std::string name = contents ? key.name.substr(0, key.name.size() - 1) : key.name;
      std::string path = joinEntry(level.entry, name.c_str());
      const int dir = folderOf(level);
      if (contents) {
        // The level may be gone from levels_ once another is entered.
        const int err = dir < 0 ? errno : enter(path, dir, name.c_str());
        if (err != 0) return failed(item, path + "/", path, err);
        continue;
      }
      item.kind = key.kind;
      item.error = dir < 0 ? errno : key.statError;
      item.path = std::move(path);
      item.shown = item.path;
      if (item.error == 0 && (key.kind == S_IFDIR || key.kind == S_IFLNK)) {
        item.error = look(dir, name.c_str(), item);
      }
      return true;
    }
    return false;
  }

 private:
  struct Key {
    std::string name;  ///< the entry's name, or its name and "/" for what a folder holds
    mode_t kind = 0;
    int statError = 0;
  };
  struct Level {
    std::string entry;  ///< relative to the bundle
    ScopedFd fd;        ///< while it is one of the innermost levels
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<Key> keys;
    size_t at = 0;  ///< the next key
  };

  static bool failed(TreeItem& item, std::string path, std::string shown, int err) {
    item.path = std::move(path);
    item.shown = std::move(shown);
    item.kind = 0;
    item.error = err;
    return true;
  }

  /// Lists the folder `name` of the open folder `parent`, which is `entry` in the bundle, into
  /// a new innermost level. Returns 0 or an errno value.
  int enter(const std::string& entry, int parent, const char* name) {
    Level level;
    level.entry = entry;
    level.fd.reset(::openat(parent, name, kOpenFolder));
    if (!level.fd.valid()) return errno;
    struct stat st {};
    if (::fstat(level.fd.get(), &st) != 0) return errno;
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    const bool inContents = entry == "Contents";
    const int err = forEachEntry(level.fd.get(), [&](const char* entryName, mode_t kind, int e) {
      if (inContents && std::strcmp(entryName, "_CodeSignature") == 0) return 0;
      level.keys.push_back({entryName, kind, e});
      if (kind == S_IFDIR) level.keys.push_back({std::string(entryName) + "/", kind, 0});
      return 0;
    });
    if (err != 0) return err;
    std::sort(level.keys.begin(), level.keys.end(),
              [](const Key& a, const Key& b) { return a.name < b.name; });
    levels_.push_back(std::move(level));
    if (levels_.size() > kHeldLevels) levels_[levels_.size() - 1 - kHeldLevels].fd.reset();
    return 0;
  }

  /// The level's folder, opened again from the bundle when it gave its descriptor up; -1 with
  /// errno set when it cannot be, or is no longer the folder that was listed.
  int folderOf(Level& level) {
    if (level.fd.valid()) return level.fd.get();
    ScopedFd fd(openBelow(top_, level.entry, kOpenFolder));
    if (!fd.valid()) return -1;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return -1;
    if (st.st_dev != level.dev || st.st_ino != level.ino) {
      errno = EAGAIN;  // replaced while we looked
      return -1;
    }
    level.fd = std::move(fd);
    return level.fd.get();
  }

  /// A folder's or link's mode, and a link's target. Returns 0 or an errno value.
  static int look(int dir, const char* name, TreeItem& item) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if ((st.st_mode & S_IFMT) != item.kind) return EAGAIN;  // replaced while we looked
    item.mode = st.st_mode & 07777;
    if (item.kind != S_IFLNK) return 0;
    char target[PATH_MAX + 1];
    const ssize_t n = ::readlinkat(dir, name, target, sizeof target);
    if (n < 0) return errno;
    if (static_cast<size_t>(n) > kMaxTarget) return ENAMETOOLONG;
    item.target.assign(target, static_cast<size_t>(n));
    return 0;
  }

  const int top_;  ///< the bundle's folder, the caller's
  bool started_ = false;
  std::vector<Level> levels_;  ///< from the bundle's folder to the innermost
};

/// A file for a worker: to check against what is signed, or to list.
struct FileJob {
  std::string path;
  uint32_t mode = 0;  ///< checking: what is signed
  uint64_t size = 0;
  Sha256Digest digest{};
  SignedItem* fill = nullptr;  ///< listing: where its mode, size and digest go
};

/// Files hashed on a few threads while the walk goes on, handed over in batches (a wakeup per
/// small file would cost more than the file). The walk's own thread takes a batch itself when
/// too many are waiting, so that it never waits on a queue and a walk on one processor still
/// works.
class FileWork {
 public:
  FileWork(int top, unsigned workers, FirstDifference& difference,
           std::optional<std::string>& infoPlist, const CopiedDigests::Record* copied = nullptr)
      : top_(top), difference_(difference), infoPlist_(infoPlist), copied_(copied) {
    try {
      for (unsigned i = 1; i < workers; ++i) helpers_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      // Fewer helpers only make the walk slower.
    }
  }

  ~FileWork() { finish(); }

  void add(FileJob job) {
    batchBytes_ += job.size + kFileCost;
    batch_.push_back(std::move(job));
    if (batch_.size() >= kBatchFiles || batchBytes_ >= kBatchBytes) handOver();
  }

  /// Helps with what is left, then waits for the workers to end.
  void finish() {
    handOver();
    for (;;) {
      std::unique_lock<std::mutex> guard(lock_);
      if (queue_.empty()) {
        closing_ = true;
        break;
      }
      Batch batch = std::move(queue_.front());
      queue_.pop_front();
      guard.unlock();
      run(batch, own_);
    }
    ready_.notify_all();
    for (auto& helper : helpers_) helper.join();
    helpers_.clear();
  }

 private:
  using Batch = std::vector<FileJob>;
  static constexpr uint64_t kFileCost =
      uint64_t{16} * 1024;  // opening a file costs as much as reading this
  static constexpr size_t kBatchFiles = 64;
  static constexpr uint64_t kBatchBytes = 4u << 20;
  static constexpr size_t kQueuedBatches = 32;  // some 2,000 files waiting, at most

  void handOver() {
    if (batch_.empty()) return;
    Batch batch = std::move(batch_);
    batch_.clear();
    batchBytes_ = 0;
    std::unique_lock<std::mutex> guard(lock_);
    if (queue_.size() >= kQueuedBatches || helpers_.empty()) {
      if (!queue_.empty()) {  // the oldest first, as the walk came upon them
        Batch oldest = std::move(queue_.front());
        queue_.pop_front();
        queue_.push_back(std::move(batch));
        batch = std::move(oldest);
      }
      guard.unlock();
      run(batch, own_);
      return;
    }
    queue_.push_back(std::move(batch));
    const bool someoneWaits = idle_ > 0;
    guard.unlock();
    if (someoneWaits) ready_.notify_one();
  }

  struct Hasher {
    Sha256 digest;
    std::unique_ptr<char[]> buffer{new char[kReadBuffer]};
  };

  void serve() {
    Hasher hasher;
    for (;;) {
      std::unique_lock<std::mutex> guard(lock_);
      ++idle_;
      ready_.wait(guard, [this] { return !queue_.empty() || closing_; });
      --idle_;
      if (queue_.empty()) return;
      Batch batch = std::move(queue_.front());
      queue_.pop_front();
      guard.unlock();
      run(batch, hasher);
    }
  }

  void run(Batch& batch, Hasher& hasher) {
    for (FileJob& job : batch) {
      // A failure found since it was queued may have made it pointless.
      if (!difference_.wouldLead(job.path)) continue;
      if (const int err = hash(job, hasher)) difference_.offerOsError(job.path, err);
    }
  }

  /// Reads the file and compares it, or fills in its item. Returns 0 or the errno value that
  /// kept it from being read; differences are offered as they are found.
  int hash(FileJob& job, Hasher& hasher) {
    const ScopedFd fd(openBelow(top_, job.path, kOpenFile));
    if (!fd.valid()) return errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EAGAIN;  // replaced while we looked
    const uint32_t mode = st.st_mode & 07777;
    const bool checking = job.fill == nullptr;
    // Info.plist is read whatever it differs in: its identifier tells the better reason.
    const bool isInfoPlist = job.path == kInfoPlistPath;
    if (checking && !isInfoPlist && mode != job.mode) {
      difference_.offer(job.path, SignatureErrc::mode_changed, modeChange(mode, job.mode));
      return 0;
    }
    if (checking && !isInfoPlist && static_cast<uint64_t>(st.st_size) != job.size) {
      difference_.offer(job.path, SignatureErrc::file_differs);
      return 0;
    }
    // A file the copy wrote and nobody has changed since was hashed as it was written.
    if (checking && !isInfoPlist && copied_) {
      if (const auto copied = copied_->find(st)) {
        if (*copied != job.digest) difference_.offer(job.path, SignatureErrc::file_differs);
        return 0;
      }
    }
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::string* keep = nullptr;
    if (isInfoPlist && static_cast<uint64_t>(st.st_size) <= kMaxInfoPlistSize) {
      infoPlist_.emplace();  // only one job has this path
      keep = &*infoPlist_;
    }
    uint64_t size = 0;
    for (;;) {
      const ssize_t n = posix::retryOnInterrupt(
          [&] { return ::read(fd.get(), hasher.buffer.get(), kReadBuffer); });
      if (n < 0) return errno;
      if (n == 0) break;
      hasher.digest.update(hasher.buffer.get(), static_cast<size_t>(n));
      size += static_cast<uint64_t>(n);
      if (keep && size <= kMaxInfoPlistSize) {
        keep->append(hasher.buffer.get(), static_cast<size_t>(n));
      } else if (keep) {  // grew while we read it
        infoPlist_.reset();
        keep = nullptr;
      }
    }
    const Sha256Digest digest = hasher.digest.finish();
    if (!checking) {
      job.fill->mode = mode;
      job.fill->size = size;
      job.fill->digest = digest;
    } else if (mode != job.mode) {
      difference_.offer(job.path, SignatureErrc::mode_changed, modeChange(mode, job.mode));
    } else if (size != job.size || digest != job.digest) {
      difference_.offer(job.path, SignatureErrc::file_differs);
    }
    return 0;
  }

  const int top_;
  FirstDifference& difference_;
  std::optional<std::string>& infoPlist_;
  const CopiedDigests::Record* const copied_;  ///< checking: what the copy hashed, if given
  Batch batch_;                                ///< the walk's, not handed over yet
  uint64_t batchBytes_ = 0;
  std::mutex lock_;  ///< guards queue_, closing_ and idle_
  std::condition_variable ready_;
  std::deque<Batch> queue_;
  bool closing_ = false;
  unsigned idle_ = 0;  ///< helpers waiting for a batch
  std::vector<std::thread> helpers_;
  Hasher own_;  ///< the walk's thread's
};

bool sameKind(mode_t kind, ItemKind signedKind) {
  return (kind == S_IFDIR && signedKind == ItemKind::folder) ||
         (kind == S_IFREG && signedKind == ItemKind::file) ||
         (kind == S_IFLNK && signedKind == ItemKind::link);
}

/// Compares one item found with the one signed at the same path: false when they differ (the
/// difference offered), so that the walk ends there. A file goes to the workers.
bool compareItem(const TreeItem& have, const SignedItem& want, FileWork& files,
                 FirstDifference& difference) {
  if (!sameKind(have.kind, want.kind)) {
    difference.offer(have.path, SignatureErrc::kind_changed,
                     std::string(" (now ") + describeKind(have.kind) + ", signed " +
                         describeKind(want.kind) + ")");
    return false;
  }
  if (want.kind == ItemKind::file) {
    files.add({have.path, want.mode, want.size, want.digest, nullptr});
    return true;
  }
  if (have.mode != want.mode) {
    // What lies under a folder sorts after it: nothing there could be reported.
    difference.offer(have.path, SignatureErrc::mode_changed, modeChange(have.mode, want.mode));
    return false;
  }
  if (want.kind == ItemKind::link && have.target != want.target) {
    difference.offer(
        have.path, SignatureErrc::link_retargeted,
        " (now to " + quoteName(have.target) + ", signed " + quoteName(want.target) + ")");
    return false;
  }
  return true;
}

}  // namespace

BundleWalkResult listBundle(int bundle, unsigned workers) {
  BundleWalkResult out;
  FirstDifference difference;
  std::deque<SignedItem> items;  // a worker fills in a file's item where it stays
  {
    FileWork files(bundle, workers, difference, out.infoPlist);
    OrderedTree tree(bundle);
    TreeItem have;
    while (tree.next(have) && difference.wouldLead(have.path)) {
      if (have.error != 0) {
        difference.offerOsError(have.path, have.error, have.shown);
        break;
      }
      if (have.path.size() > kMaxPath) {
        difference.offerOsError(have.path, ENAMETOOLONG);
        break;
      }
      SignedItem& item = items.emplace_back();
      item.path = have.path;
      item.mode = have.mode;
      if (have.kind == S_IFDIR) {
        item.kind = ItemKind::folder;
      } else if (have.kind == S_IFLNK) {
        item.kind = ItemKind::link;
        item.target = have.target;
      } else if (have.kind == S_IFREG) {
        item.kind = ItemKind::file;
        files.add({have.path, 0, 0, {}, &item});
      } else {
        difference.offer(have.path, SignatureErrc::unsupported_item,
                         std::string(" (") + describeKind(have.kind) + ")");
        break;
      }
    }
  }
  if (auto failure = difference.take(out.failedItem)) {
    out.verdict = std::move(*failure);
    return out;
  }
  out.items.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  return out;
}

BundleWalkResult compareBundle(int bundle, CodeResourcesReader& expected, unsigned workers,
                               const CopiedDigests::Record* copied) {
  BundleWalkResult out;
  FirstDifference difference;
  std::optional<Error> unreadable;  // what the reader found wrong with the signature file
  {
    FileWork files(bundle, workers, difference, out.infoPlist, copied);
    OrderedTree tree(bundle);
    TreeItem have;
    SignedItem want;
    bool haveMore = tree.next(have);
    const auto nextSigned = [&] {
      auto more = expected.next(want);
      if (more) return more.value();
      unreadable = more.error();
      return false;
    };
    bool wantMore = nextSigned();
    while (!unreadable && (haveMore || wantMore)) {
      if (wantMore && (!haveMore || want.path < have.path)) {
        if (difference.wouldLead(want.path)) {
          difference.offer(want.path, SignatureErrc::item_missing);
        }
        break;
      }
      // Nothing from here on could come before a failure a worker found.
      if (!difference.wouldLead(have.path)) break;
      if (have.error != 0) {
        difference.offerOsError(have.path, have.error, have.shown);
        break;
      }
      if (!wantMore || have.path < want.path) {
        difference.offer(have.path, SignatureErrc::item_not_covered);
        break;
      }
      if (!compareItem(have, want, files, difference)) break;
      haveMore = tree.next(have);
      wantMore = nextSigned();
    }
  }
  // A file changed while it was read, or garbled, says nothing about the bundle.
  if (auto rest = expected.finish(); !rest) {
    out.verdict = rest.error();
  } else if (unreadable) {
    out.verdict = std::move(*unreadable);
  } else if (auto failure = difference.take(out.failedItem)) {
    out.verdict = std::move(*failure);
  }
  return out;
}

}  // namespace platform::linux_host
