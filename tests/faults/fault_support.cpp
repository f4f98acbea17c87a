// Helpers for the fault tests.
#include "fault_support.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;

std::string typeOf(const struct stat& st) {
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR: return "dir";
    case S_IFREG: return "file";
    case S_IFLNK: return "link";
    case S_IFIFO: return "fifo";
    case S_IFSOCK: return "socket";
    default: return "other";
  }
}

std::string linkTarget(const fs::path& path) {
  std::error_code ec;
  const auto target = fs::read_symlink(path, ec);
  return ec ? "?" : target.string();
}

uint64_t fnv1a(std::string_view bytes, uint64_t hash = 14695981039346656037ull) {
  for (const unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

/// Size and two unrelated hashes of the file's content.
std::string contentDigest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "unreadable";
  std::string block(1 << 20, '\0');
  uint64_t size = 0;
  uint64_t a = 14695981039346656037ull;
  size_t b = 0;
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    const std::string_view chunk(block.data(), n);
    a = fnv1a(chunk.substr(0, 4096), a);  // the head of each block, cheaply
    b = b * 31 + std::hash<std::string_view>{}(chunk);
    size += n;
  }
  std::ostringstream out;
  out << "size=" << size << " a=" << std::hex << a << " b=" << b;
  return out.str();
}

template <class Visit>
void walk(const fs::path& top, const Visit& visit) {
  std::error_code ec;
  fs::recursive_directory_iterator it(top, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) visit(it->path());
}

std::string describeForManifest(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "missing";
  std::ostringstream out;
  out << typeOf(st) << " mode=" << std::oct << (st.st_mode & 07777);
  if (S_ISREG(st.st_mode)) out << " " << contentDigest(path);
  if (S_ISLNK(st.st_mode)) out << " -> " << linkTarget(path);
  return out.str();
}

bool isSkipped(const std::string& rel, const std::vector<std::string>& skipped) {
  for (const auto& s : skipped) {
    if (rel == s || (rel.size() > s.size() && rel.compare(0, s.size(), s) == 0 && rel[s.size()] == '/')) {
      return true;
    }
  }
  return false;
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

Manifest manifestOf(const fs::path& top) {
  Manifest manifest;
  struct stat st {};
  if (lstat(top.c_str(), &st) != 0) return manifest;
  manifest["."] = describeForManifest(top);
  if (!S_ISDIR(st.st_mode)) return manifest;
  walk(top, [&](const fs::path& p) {
    manifest[p.lexically_relative(top).string()] = describeForManifest(p);
  });
  return manifest;
}

std::string firstDifference(const Manifest& actual, const Manifest& expected) {
  if (actual.empty() && !expected.empty()) return "the tree is missing";
  for (const auto& [path, what] : expected) {
    const auto found = actual.find(path);
    if (found == actual.end()) return "missing: " + path;
    if (found->second != what) return "differs: " + path + " is " + found->second + ", not " + what;
  }
  for (const auto& [path, what] : actual) {
    if (!expected.count(path)) return "extra: " + path + " (" + what + ")";
  }
  return {};
}

std::string treeDifference(const fs::path& actual, const fs::path& expected) {
  const auto a = manifestOf(actual);
  const auto e = manifestOf(expected);
  if (auto d = firstDifference(a, e); !d.empty()) return d;
  for (const auto& [rel, what] : e) {
    if (what.rfind("file", 0) != 0) continue;
    const fs::path pa = rel == "." ? actual : actual / rel;
    const fs::path pe = rel == "." ? expected : expected / rel;
    if (testsupport::readFile(pa) != testsupport::readFile(pe)) return "content differs: " + rel;
  }
  return {};
}

std::map<std::string, std::string> metadataSnapshot(const fs::path& root,
                                                    const std::vector<std::string>& skipped) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (isSkipped(rel, skipped)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      ec.clear();
      continue;
    }
    struct stat st {};
    if (lstat(it->path().c_str(), &st) != 0) continue;
    std::ostringstream d;
    d << typeOf(st) << " mode=" << std::oct << (st.st_mode & 07777) << std::dec;
    if (!S_ISDIR(st.st_mode)) {
      d << " size=" << st.st_size << " ino=" << st.st_ino << " mtime=" << st.st_mtim.tv_sec << "."
        << st.st_mtim.tv_nsec << " ctime=" << st.st_ctim.tv_sec << "." << st.st_ctim.tv_nsec;
    }
    if (S_ISLNK(st.st_mode)) d << " -> " << linkTarget(it->path());
    out[rel] = d.str();
  }
  return out;
}

std::string snapshotDifference(const std::map<std::string, std::string>& after,
                               const std::map<std::string, std::string>& before) {
  std::string out;
  for (const auto& [path, what] : before) {
    const auto found = after.find(path);
    if (found == after.end()) {
      out += "removed: " + path + "\n";
    } else if (found->second != what) {
      out += "changed: " + path + " (" + what + " -> " + found->second + ")\n";
    }
  }
  for (const auto& [path, what] : after) {
    if (!before.count(path)) out += "added: " + path + " (" + what + ")\n";
  }
  return out;
}

bool isValidUtf8(const std::string& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    size_t more = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + more >= bytes.size()) return false;
    for (size_t k = 1; k <= more; ++k) {
      const auto n = static_cast<unsigned char>(bytes[i + k]);
      if ((n & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (n & 0x3F);
    }
    const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

std::optional<std::string> enterPrivateMountNamespace() {
  if (unshare(CLONE_NEWNS) != 0) {
    return errnoText("this machine refuses a private mount namespace (unshare(CLONE_NEWNS) needs "
                     "CAP_SYS_ADMIN)");
  }
  // Without this, mounts made here could show up in the host's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return errnoText("the mounts of the new namespace cannot be made private");
  }
  return std::nullopt;
}

Mounts::~Mounts() {
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
}

std::optional<std::string> Mounts::tmpfs(const fs::path& where, size_t bytes) {
  fs::create_directories(where);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return errnoText("cannot mount a tmpfs at " + where.string());
  }
  mounted_.push_back(where);
  return std::nullopt;
}

std::optional<std::string> Mounts::resizeTmpfs(const fs::path& where, size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes);
  if (mount("tmpfs", where.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return errnoText("cannot resize the tmpfs at " + where.string());
  }
  return std::nullopt;
}

std::optional<std::string> Mounts::bind(const fs::path& source, const fs::path& where,
                                        bool readOnly) {
  if (mount(source.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return errnoText("cannot bind " + source.string() + " at " + where.string());
  }
  mounted_.push_back(where);
  if (readOnly &&
      mount(nullptr, where.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    return errnoText("cannot make the bind mount at " + where.string() + " read-only");
  }
  return std::nullopt;
}

size_t usedBytes(const fs::path& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) throw std::runtime_error("statvfs failed");
  return static_cast<size_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
}

void becomeSubreaper() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error(errnoText("subreaper"));
}

bool reapAllChildren(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const pid_t done = waitpid(-1, nullptr, WNOHANG);
    if (done < 0 && errno == ECHILD) return true;
    if (done > 0) continue;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void linkCopy(const fs::path& from, const fs::path& to) {
  fs::copy(from, to,
           fs::copy_options::recursive | fs::copy_options::create_hard_links |
               fs::copy_options::copy_symlinks);
}

void removeIfPresent(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) throw std::runtime_error("cannot remove " + path.string() + ": " + ec.message());
}

std::vector<std::string> logLines(const testsupport::SystemRoot& root) {
  return testsupport::lines(root.log().value_or(""));
}

size_t findPrefix(const std::vector<std::string>& lines, const std::string& prefix, size_t from) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return i;
  }
  return std::string::npos;
}

}  // namespace faults
