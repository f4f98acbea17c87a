// The system root on a Linux host: UPDATER_SYSROOT, or "/".
#include "platform/linux/sysroot.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace platform::sysroot {
namespace {

/// "/a/./b/../c/" becomes "/a/c"; ".." at the top stays at the top.
std::string foldAbsolute(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    const auto part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    i = j;
  }
  std::string out;
  for (const auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

Result<std::string> computeRoot() {
  const char* env = std::getenv("UPDATER_SYSROOT");
  std::string wanted = (env && *env) ? env : "/";
  char resolved[PATH_MAX];
  if (!realpath(wanted.c_str(), resolved)) {
    return Error::fromErrno(errno, "UPDATER_SYSROOT \"" + wanted + "\" is not a folder");
  }
  struct stat st {};
  if (stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error::fromErrno(ENOTDIR, "UPDATER_SYSROOT \"" + wanted + "\" is not a folder");
  }
  return std::string(resolved);
}

const Result<std::string>& cachedRoot() {
  static const Result<std::string> root = computeRoot();
  return root;
}

}  // namespace

Result<std::string> hostRoot() { return cachedRoot(); }

std::string toHost(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  const auto& root = cachedRoot();
  const std::string folded = foldAbsolute(path);
  if (!root.ok() || root.value() == "/") return folded;
  return folded == "/" ? root.value() : root.value() + folded;
}

std::optional<std::string> fromHost(std::string_view hostPath) {
  if (hostPath.empty() || hostPath.front() != '/') return std::nullopt;
  const auto& root = cachedRoot();
  const std::string folded = foldAbsolute(hostPath);
  if (!root.ok()) return std::nullopt;
  const std::string& r = root.value();
  if (r == "/") return folded;
  if (folded == r) return std::string("/");
  if (folded.size() > r.size() && folded.compare(0, r.size(), r) == 0 && folded[r.size()] == '/') {
    return folded.substr(r.size());
  }
  return std::nullopt;
}

}  // namespace platform::sysroot
