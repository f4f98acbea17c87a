#include "test_support.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace hdiutil_test {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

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
      const auto read = readFile(child);
      if (!read) fail("cannot read " + child.string());
      const std::string& content = *read;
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

}  // namespace

std::map<std::string, std::string> snapshot(const fs::path& root, SnapshotOptions options,
                                            const std::vector<std::string>& skipped) {
  std::map<std::string, std::string> out;
  collectTree(root, root, options, skipped, out);
  return out;
}

}  // namespace hdiutil_test
