// Snapshots of folder trees.
#include "tree_snapshot.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "files.h"
#include "items.h"

namespace testsupport {
namespace {

constexpr size_t kShownWhole = 64;  ///< files shorter than this are described by their bytes
constexpr size_t kMostListed = 20;  ///< lines of a difference

[[noreturn]] void failed(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

const char* typeOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return "folder";
    case S_IFREG: return "file";
    case S_IFLNK: return "link";
    case S_IFIFO: return "fifo";
    case S_IFSOCK: return "socket";
    default: return "other";
  }
}

std::string timeOf(const timespec& t, bool nanoseconds) {
  return std::to_string(t.tv_sec) + (nanoseconds ? "." + std::to_string(t.tv_nsec) : "");
}

/// A hash of the whole content, read a block at a time; short files whole.
std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) failed("cannot read " + path.string());
  std::string block(1 << 20, '\0');
  size_t hash = 0;
  std::string head;
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    const std::string_view chunk(block.data(), n);
    hash = hash * 31 + std::hash<std::string_view>{}(chunk);
    if (head.size() < kShownWhole) head.append(chunk.substr(0, kShownWhole));
  }
  std::ostringstream out;
  out << "hash=" << std::hex << hash;
  if (head.size() < kShownWhole) out << " \"" << head << "\"";
  return out.str();
}

std::string describe(const fs::path& path, const struct stat& st, const SnapshotOptions& o) {
  const bool folder = S_ISDIR(st.st_mode);
  std::ostringstream d;
  d << typeOf(st.st_mode) << " mode=" << std::oct << (st.st_mode & 07777) << std::dec;
  if (!folder) d << " size=" << st.st_size;
  if (o.linkCounts && !folder) d << " links=" << st.st_nlink;
  if (folder ? o.folderTimes : o.fileTimes) d << " mtime=" << timeOf(st.st_mtim, o.nanoseconds);
  if (o.identity && !folder) {
    d << " ino=" << st.st_ino << " ctime=" << timeOf(st.st_ctim, o.nanoseconds);
  }
  if (o.contents && S_ISREG(st.st_mode)) d << " " << contentOf(path);
  if (S_ISLNK(st.st_mode)) d << " -> " << fs::read_symlink(path).string();
  if (o.userXattrs) {
    for (const auto& [name, value] : userXattrs(path)) d << " " << name << "=" << value;
  }
  return d.str();
}

bool isSkipped(const std::string& rel, const std::vector<std::string>& skipped) {
  for (const auto& s : skipped) {
    if (rel == s ||
        (rel.size() > s.size() && rel.compare(0, s.size(), s) == 0 && rel[s.size()] == '/')) {
      return true;
    }
  }
  return false;
}

void collect(const fs::path& root, const fs::path& folder, const SnapshotOptions& options,
             const std::vector<std::string>& skipped, Snapshot& out) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    const fs::path& item = entry.path();
    const std::string rel = item.lexically_relative(root).string();
    if (isSkipped(rel, skipped)) continue;
    struct stat st {};
    if (lstat(item.c_str(), &st) != 0) failed("lstat " + item.string());
    out[rel] = describe(item, st, options);
    if (S_ISDIR(st.st_mode)) collect(root, item, options, skipped, out);
  }
}

}  // namespace

Snapshot snapshot(const fs::path& root, SnapshotOptions options,
                  const std::vector<std::string>& skipped) {
  Snapshot out;
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    failed("lstat " + root.string());
  }
  if (options.top) out["."] = describe(root, st, options);
  if (S_ISDIR(st.st_mode)) collect(root, root, options, skipped, out);
  return out;
}

std::string snapshotDifference(const Snapshot& actual, const Snapshot& expected) {
  if (actual.empty() && !expected.empty()) return "the tree is missing";
  std::vector<std::string> found;
  for (const auto& [path, what] : expected) {
    const auto it = actual.find(path);
    if (it == actual.end()) {
      found.push_back("missing: " + path + " (" + what + ")");
    } else if (it->second != what) {
      found.push_back("changed: " + path + " (" + what + " -> " + it->second + ")");
    }
  }
  for (const auto& [path, what] : actual) {
    if (!expected.count(path)) found.push_back("extra: " + path + " (" + what + ")");
  }
  std::string out;
  for (size_t i = 0; i < found.size() && i < kMostListed; ++i) out += found[i] + "\n";
  if (found.size() > kMostListed) {
    out += "and " + std::to_string(found.size() - kMostListed) + " more\n";
  }
  return out;
}

std::string treeDifference(const fs::path& actual, const fs::path& expected,
                           SnapshotOptions options) {
  const auto a = snapshot(actual, options);
  const auto e = snapshot(expected, options);
  if (auto d = snapshotDifference(a, e); !d.empty()) return d;
  for (const auto& [rel, what] : e) {
    if (what.rfind("file", 0) != 0) continue;
    const fs::path pa = rel == "." ? actual : actual / rel;
    const fs::path pe = rel == "." ? expected : expected / rel;
    if (readFile(pa) != readFile(pe)) return "content differs: " + rel;
  }
  return {};
}

}  // namespace testsupport
