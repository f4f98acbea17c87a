// Removing a whole tree on a Linux host, relative to open folders, so that no symbolic link is
// ever followed. Folders are the unit of work, as in the copy: whoever lists a folder unlinks
// its files and links and hands its subfolders on; a folder goes once everything in it has.
//
// Several workers pay off even on a machine with few processors: with online discard, ext4
// unlinking a written file waits for the device to discard its blocks, and those waits overlap
// (measured in bench/).
#include "platform/tree_remove_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

namespace platform::linux_host {
namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// A folder being emptied. It stays open until everything in it is gone, as its subfolders are
/// opened and removed through it.
struct Folder : FolderPool::Folder {
  ~Folder() override {
    if (fd >= 0) ::close(fd);
  }
  std::string name;   ///< in the parent
  std::string entry;  ///< relative to the tree's top; empty for the top itself
  int fd = -1;
  Folder* parentFolder() const { return static_cast<Folder*>(parent); }
};

class TreeRemover {
 public:
  explicit TreeRemover(unsigned workers) : workers_(std::max(1u, workers)) {}

  std::optional<TreeRemoveFailure> removeTop(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return treeFailure(errno, "");
    const auto slash = path.rfind('/');
    const std::string parentPath =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || isDotOrDotDot(name.c_str())) return treeFailure(EINVAL, "");
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } parent{::open(parentPath.c_str(), kOpenFolder & ~O_NOFOLLOW)};
    const int parentFd = parent.fd;
    if (parentFd < 0) return treeFailure(errno, "");
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(parentFd, name.c_str(), 0) != 0) return treeFailure(errno, "");
      return std::nullopt;
    }

    auto top = std::make_unique<Folder>();
    top->name = name;
    top->fd = ::openat(parentFd, name.c_str(), kOpenFolder);
    if (top->fd < 0) return treeFailure(errno, "");
    Worker worker(*this);
    pool_.run(std::move(top), worker, workers_,
              [this] { return std::make_unique<Worker>(*this); });
    if (failure_.failed()) return failure_.get();
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) return treeFailure(errno, "");
    return std::nullopt;
  }

 private:
  class Worker : public FolderPool::Worker {
   public:
    explicit Worker(TreeRemover& remover) : remover_(remover) {}

    void list(FolderPool::Folder& pooled) override {
      if (remover_.failure_.failed()) return;
      auto& folder = static_cast<Folder&>(pooled);
      std::string failedName;
      if (int err = removeEntries(folder, failedName)) {
        remover_.failure_.record(err, folder.entry, failedName);
      }
    }

    void finish(FolderPool::Folder& pooled) override {
      auto& folder = static_cast<Folder&>(pooled);
      const Folder* parent = folder.parentFolder();
      if (!parent || folder.fd < 0 || remover_.failure_.failed()) return;
      // The top goes last, once the walk is over.
      ::close(folder.fd);
      folder.fd = -1;
      if (::unlinkat(parent->fd, folder.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        remover_.failure_.record(errno, folder.entry, "");
      }
    }

   private:
    /// Unlinks the folder's files and links and queues its subfolders. Returns 0 or an errno
    /// value, with `failedName` naming the entry that failed (empty: the folder itself).
    int removeEntries(Folder& folder, std::string& failedName) {
      if (folder.fd < 0) {  // opened by whoever takes it up, so few are open at once
        folder.fd = ::openat(folder.parentFolder()->fd, folder.name.c_str(), kOpenFolder);
        if (folder.fd < 0) return errno == ENOENT ? 0 : errno;  // already gone
      }
      DIR* listing = ::fdopendir(::dup(folder.fd));
      if (!listing) return errno;
      const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
      errno = 0;
      while (const dirent* entry = ::readdir(listing)) {
        const char* name = entry->d_name;
        if (isDotOrDotDot(name)) continue;
        if (remover_.failure_.failed()) return 0;  // another worker failed
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {  // a file system that does not say in its listings
          struct stat st {};
          if (::fstatat(folder.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            failedName = name;
            return errno;
          }
          isFolder = S_ISDIR(st.st_mode);
        }
        if (isFolder) {
          auto child = std::make_unique<Folder>();
          child->name = name;
          child->entry = joinEntry(folder.entry, name);
          remover_.pool_.add(folder, std::move(child));
        } else if (::unlinkat(folder.fd, name, 0) != 0 && errno != ENOENT) {
          failedName = name;
          return errno;
        }
        errno = 0;
      }
      return errno;
    }

    TreeRemover& remover_;
  };

  const unsigned workers_;
  FirstFailure failure_;
  FolderPool pool_;
};

}  // namespace

std::optional<TreeRemoveFailure> removeTree(const std::string& path, unsigned workers) {
  return TreeRemover(workers).removeTop(path);
}

std::optional<TreeRemoveFailure> removeTree(const std::string& path) {
  // The workers mostly wait on the device rather than use a processor: as many as the copy
  // may have at most, whatever the number of processors.
  return removeTree(path, kMaxTreeWorkers);
}

}  // namespace platform::linux_host
