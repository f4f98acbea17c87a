#include "test_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace hdiutil_test {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

/// A pipe whose ends close themselves.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (fds[0] >= 0) close(std::exchange(fds[0], -1));
  }
  void closeWrite() {
    if (fds[1] >= 0) close(std::exchange(fds[1], -1));
  }
};

void collectTree(const fs::path& root, const fs::path& dir, const SnapshotOptions& options,
                 const std::vector<std::string>& skipped,
                 std::map<std::string, std::string>& out) {
  std::vector<fs::path> children;
  for (const auto& e : fs::directory_iterator(dir)) children.push_back(e.path());
  for (const auto& child : children) {
    const std::string rel = child.lexically_relative(root).string();
    bool skip = false;
    for (const auto& s : skipped) skip = skip || rel == s;
    if (skip) continue;
    struct stat st {};
    if (lstat(child.c_str(), &st) != 0) fail("lstat " + child.string());
    std::ostringstream d;
    d << std::oct << (st.st_mode & 07777) << std::dec;
    const bool isDir = S_ISDIR(st.st_mode);
    if (!isDir || options.folderTimes) {
      d << " mtime=" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
    }
    if (options.linkCounts && !isDir) d << " links=" << st.st_nlink;
    if (S_ISREG(st.st_mode)) {
      const std::string content = readFile(child);
      d << " file size=" << content.size() << " hash=" << std::hash<std::string>{}(content);
      if (content.size() < 64) d << " \"" << content << "\"";
    } else if (S_ISLNK(st.st_mode)) {
      d << " symlink -> " << fs::read_symlink(child).string();
    } else if (isDir) {
      d << " folder";
    } else if (S_ISFIFO(st.st_mode)) {
      d << " fifo";
    } else {
      d << " other";
    }
    out[rel] = d.str();
    if (isDir) collectTree(root, child, options, skipped, out);
  }
}

struct ArchiveWriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "hdiutil-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) fail("mkdtemp");
  // Canonical, so that paths compare equal to what the tool derives from them.
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() { removeTree(path_); }

void removeTree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (!ec) return;
  // Read-only folders (made by tests as a user other than root) block removal of their
  // contents; open them up without following links.
  std::function<void(const fs::path&)> openUp = [&](const fs::path& dir) {
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    chmod(dir.c_str(), (st.st_mode & 07777) | S_IRWXU);
    std::error_code iterEc;
    for (fs::directory_iterator it(dir, iterEc), end; !iterEc && it != end; it.increment(iterEc)) {
      std::error_code typeEc;
      if (it->symlink_status(typeEc).type() == fs::file_type::directory) openUp(it->path());
    }
  };
  openUp(path);
  fs::remove_all(path, ec);
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const fs::path& sysroot, const fs::path& workingFolder,
                     std::chrono::seconds timeout) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "UPDATER_SYSROOT=", 16) != 0) env.emplace_back(*e);
  }
  env.push_back("UPDATER_SYSROOT=" + sysroot.string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  Pipe out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  if (!workingFolder.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
  }
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    errno = spawned;
    fail("posix_spawn " + program);
  }
  out.closeWrite();
  err.closeWrite();

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string* sinks[2] = {&result.out, &result.err};
  Pipe* pipes[2] = {&out, &err};
  while (out.fds[0] >= 0 || err.fds[0] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    pollfd fds[2] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}};
    const int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) fail("poll");
    for (int i = 0; i < 2 && n > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        pipes[i]->closeRead();
      }
    }
  }

  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) fail("waitpid");
    if (result.timedOut || std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!result.timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

std::map<std::string, std::string> snapshot(const fs::path& root, SnapshotOptions options,
                                            const std::vector<std::string>& skipped) {
  std::map<std::string, std::string> out;
  collectTree(root, root, options, skipped, out);
  return out;
}

void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

ArchiveEntry fileEntry(std::string path, std::string data) {
  return {ArchiveEntry::Kind::file, std::move(path), std::move(data), {}, {}};
}
ArchiveEntry folderEntry(std::string path) {
  return {ArchiveEntry::Kind::folder, std::move(path), {}, {}, {}};
}
ArchiveEntry symlinkEntry(std::string path, std::string target) {
  return {ArchiveEntry::Kind::symlink, std::move(path), {}, std::move(target), {}};
}
ArchiveEntry hardlinkEntry(std::string path, std::string target) {
  return {ArchiveEntry::Kind::hardlink, std::move(path), {}, std::move(target), {}};
}

void writeArchive(const fs::path& file, const std::vector<ArchiveEntry>& entries, int format) {
  std::unique_ptr<archive, ArchiveWriteFree> a(archive_write_new());
  if (archive_write_set_format(a.get(), format) != ARCHIVE_OK ||
      archive_write_open_filename(a.get(), file.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a.get()));
  }
  for (const auto& spec : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, spec.path.c_str());
    archive_entry_set_mtime(e, 1000000000, 0);
    switch (spec.kind) {
      case ArchiveEntry::Kind::file:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(spec.data.size()));
        break;
      case ArchiveEntry::Kind::folder:
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        break;
      case ArchiveEntry::Kind::symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_perm(e, 0777);
        archive_entry_set_symlink(e, spec.link.c_str());
        break;
      case ArchiveEntry::Kind::hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_hardlink(e, spec.link.c_str());
        archive_entry_set_size(e, 0);
        break;
      case ArchiveEntry::Kind::charDevice:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_perm(e, 0666);
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
    }
    for (const auto& [name, value] : spec.xattrs) {
      archive_entry_xattr_add_entry(e, name.c_str(), value.data(), value.size());
    }
    const int r = archive_write_header(a.get(), e);
    archive_entry_free(e);
    if (r != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
    if (!spec.data.empty() &&
        archive_write_data(a.get(), spec.data.data(), spec.data.size()) !=
            static_cast<la_ssize_t>(spec.data.size())) {
      throw std::runtime_error(archive_error_string(a.get()));
    }
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a.get()));
  }
}

std::vector<ArchiveEntry> imageEntries(const std::string& volumeName,
                                       std::vector<ArchiveEntry> contents, bool withEnd) {
  std::vector<ArchiveEntry> entries{
      fileEntry(".hdiutil-image", "hdiutil-image 1\nvolume-name " + volumeName + "\n")};
  for (auto& c : contents) entries.push_back(std::move(c));
  if (withEnd) entries.push_back(fileEntry(".hdiutil-image", "hdiutil-image end\n"));
  return entries;
}

void writeImage(const fs::path& file, const std::string& volumeName,
                std::vector<ArchiveEntry> contents) {
  writeArchive(file, imageEntries(volumeName, std::move(contents)),
               ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE);
}

}  // namespace hdiutil_test
