// Trees for the benchmark. Everything comes from one pseudo-random sequence, so a seed names a
// tree: the same names, sizes, contents, modes, links, times and attributes on every machine.
#include "bench_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace bench {
namespace {

/// splitmix64: small, fast and the same everywhere.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  /// Uniform in [0, n).
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
  double unit() { return double(next() >> 11) / double(uint64_t(1) << 53); }
  /// Log-uniform in [lo, hi].
  uint64_t logUniform(uint64_t lo, uint64_t hi) {
    const double l = std::log(double(lo)), h = std::log(double(hi));
    return std::clamp<uint64_t>(uint64_t(std::exp(l + (h - l) * unit())), lo, hi);
  }

 private:
  uint64_t state_;
};

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

struct Entry {
  std::string path;
  timespec mtime;
};

class Generator {
 public:
  Generator(const TreeShape& shape, std::string top)
      : shape_(shape), top_(std::move(top)), random_(shape.seed) {
    pool_.resize(kPool);
    for (size_t i = 0; i < kPool; i += 8) {
      const uint64_t v = random_.next();
      std::memcpy(pool_.data() + i, &v, 8);
    }
  }

  TreeStats run() {
    switch (shape_.kind) {
      case TreeShape::Kind::kBundle: makeBundle(); break;
      case TreeShape::Kind::kSmallFiles:
        folder(top_);
        makeSmallFiles(top_, shape_.files);
        break;
      case TreeShape::Kind::kSmallBundle:
        makeBundleFrame();
        makeSmallFiles(top_ + "/Contents/Resources",
                       std::max(0, shape_.files - static_cast<int>(stats_.files)));
        break;
    }
    // Folder times last, innermost first: making their entries changed them.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
      const timespec times[2] = {it->mtime, it->mtime};
      if (::utimensat(AT_FDCWD, it->path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        fail("set times of " + it->path);
      }
    }
    return stats_;
  }

 private:
  static constexpr size_t kPool = 4 << 20;

  timespec nextTime() {
    clock_ += 1 + random_.below(600);
    return {static_cast<time_t>(clock_), static_cast<long>(random_.below(1000000000))};
  }

  void folder(const std::string& path, mode_t mode = 0755) {
    if (::mkdir(path.c_str(), mode) != 0) fail("mkdir " + path);
    if (::chmod(path.c_str(), mode) != 0) fail("chmod " + path);
    folders_.push_back({path, nextTime()});
    ++stats_.folders;
  }

  void file(const std::string& path, uint64_t size, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail("create " + path);
    uint64_t done = 0;
    uint64_t stamp = stats_.files * 0x100000001b3ull;
    while (done < size) {
      // Pool bytes from a random offset, each chunk stamped so that no two files are alike.
      const size_t offset = random_.below(kPool / 2);
      const size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, kPool / 2));
      std::memcpy(pool_.data() + offset, &stamp, std::min<size_t>(8, n));
      ++stamp;
      if (::write(fd, pool_.data() + offset, n) != static_cast<ssize_t>(n)) fail("write " + path);
      done += n;
    }
    if (xattrs_ && random_.below(50) == 0) {
      const std::string value(8 + random_.below(120), char('a' + random_.below(26)));
      if (::fsetxattr(fd, "user.bench.tag", value.data(), value.size(), 0) == 0) {
        ++stats_.xattrs;
      } else if (errno == ENOTSUP) {
        xattrs_ = false;
      } else {
        fail("set an attribute on " + path);
      }
    }
    if (::fchmod(fd, mode) != 0) fail("chmod " + path);
    const timespec t = nextTime();
    const timespec times[2] = {t, t};
    if (::futimens(fd, times) != 0) fail("set times of " + path);
    if (::close(fd) != 0) fail("close " + path);
    ++stats_.files;
    stats_.bytes += size;
  }

  void link(const std::string& target, const std::string& path) {
    if (::symlink(target.c_str(), path.c_str()) != 0) fail("symlink " + path);
    const timespec t = nextTime();
    const timespec times[2] = {t, t};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      fail("set times of " + path);
    }
    ++stats_.links;
  }

  mode_t fileMode() {
    const uint64_t r = random_.below(100);
    return r < 4 ? 0755 : r < 6 ? 0444 : 0644;
  }

  /// The bundle's folder, Info.plist, PkgInfo and executable.
  void makeBundleFrame() {
    folder(top_);
    const std::string contents = top_ + "/Contents";
    folder(contents);
    folder(contents + "/MacOS");
    folder(contents + "/Resources");
    if (shape_.kind == TreeShape::Kind::kBundle) folder(contents + "/Frameworks");
    writeText(contents + "/Info.plist", infoPlist(), 0644);
    writeText(contents + "/PkgInfo", "APPL????", 0644);
    // By default a relaunch that ends at once, and that no poll takes for the application.
    writeText(contents + "/MacOS/" + shape_.bundleName,
              shape_.executable.empty() ? "#!/bin/sh\nexit 0\n" : readFile(shape_.executable),
              0755);
  }

  void makeBundle() {
    makeBundleFrame();
    const std::string contents = top_ + "/Contents";

    // Folders: a few frameworks in the usual versioned layout, then random nesting.
    std::vector<std::pair<std::string, int>> dirs = {{contents + "/Resources", 2},
                                                     {contents + "/MacOS", 2}};
    const int frameworks = std::max(1, shape_.files / 2500);
    for (int i = 0; i < frameworks; ++i) {
      const std::string fw = contents + "/Frameworks/Kit" + std::to_string(i) + ".framework";
      folder(fw);
      folder(fw + "/Versions");
      folder(fw + "/Versions/A");
      folder(fw + "/Versions/A/Resources");
      folder(fw + "/Versions/A/Headers");
      dirs.push_back({fw + "/Versions/A/Resources", 5});
      dirs.push_back({fw + "/Versions/A/Headers", 5});
      file(fw + "/Versions/A/Kit" + std::to_string(i), random_.logUniform(64 << 10, 4 << 20), 0755);
      link("A", fw + "/Versions/Current");
      link("Versions/Current/Kit" + std::to_string(i), fw + "/Kit" + std::to_string(i));
      link("Versions/Current/Resources", fw + "/Resources");
    }
    const int extraDirs = std::max(4, shape_.files / 14);
    for (int i = 0; i < extraDirs; ++i) {
      const auto& [parent, depth] = dirs[random_.below(dirs.size())];
      if (depth >= 7) continue;
      std::string path = parent + "/d" + std::to_string(i);
      if (random_.below(4) == 0) path += ".lproj";
      const int childDepth = depth + 1;
      folder(path);
      dirs.push_back({path, childDepth});
    }

    // Sizes: mostly small, some medium, and a few large ones that make up the rest.
    const int large = std::max(1, shape_.files / 400);
    const int others = std::max(0, shape_.files - large - frameworks - 3);
    std::vector<uint64_t> sizes(static_cast<size_t>(others));
    uint64_t sum = 0;
    for (auto& s : sizes) {
      s = random_.below(20) == 0 ? random_.logUniform(64 << 10, 1 << 20)
                                 : random_.logUniform(1, 64 << 10);
      sum += s;
    }
    const uint64_t budget = shape_.bytes - std::min(shape_.bytes, stats_.bytes);
    if (double(sum) > 0.6 * double(budget)) {
      const double scale = 0.6 * double(budget) / double(sum);
      sum = 0;
      for (auto& s : sizes) sum += (s = uint64_t(double(s) * scale));
    }
    std::vector<double> weights(static_cast<size_t>(large));
    double weightSum = 0;
    for (auto& w : weights) weightSum += (w = 0.5 + random_.unit());
    const uint64_t rest = budget > sum ? budget - sum : 0;
    for (const double w : weights) sizes.push_back(uint64_t(double(rest) * w / weightSum));
    // Large files sit among the others, not all at the end.
    for (size_t i = sizes.size(); i > 1; --i) std::swap(sizes[i - 1], sizes[random_.below(i)]);

    std::vector<std::string> files;
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::string& dir = dirs[random_.below(dirs.size())].first;
      const char* const kinds[] = {".png", ".strings", ".nib", ".dylib", ".json", ""};
      const std::string path = dir + "/f" + std::to_string(i) + kinds[random_.below(6)];
      file(path, sizes[i], fileMode());
      files.push_back(path);
    }

    // Links of every kind a bundle has: to a file beside it, to a folder, up and out of the
    // folder, and one that leads nowhere.
    const int links = std::max(4, shape_.files / 100);
    for (int i = 0; i < links; ++i) {
      const std::string& dir = dirs[random_.below(dirs.size())].first;
      const std::string path = dir + "/l" + std::to_string(i);
      switch (i % 4) {
        case 0: {
          std::string up;
          for (size_t at = top_.size(); at < dir.size(); ++at) {
            if (dir[at] == '/') up += "../";
          }
          link(up + files[random_.below(files.size())].substr(top_.size() + 1), path);
          break;
        }
        case 1: link("../Resources", path); break;
        case 2: link("f" + std::to_string(random_.below(sizes.size())) + ".png", path); break;
        default: link("missing/nowhere", path); break;
      }
    }
  }

  /// `files` files under 4 KB in two levels of folders inside the existing folder `under`.
  void makeSmallFiles(const std::string& under, int files) {
    const int perFolder = 100;
    const int folders = std::max(1, (files + perFolder - 1) / perFolder);
    const int top = std::max(1, static_cast<int>(std::sqrt(double(folders))));
    int made = 0;
    for (int i = 0; made < files; ++i) {
      const std::string outer = under + "/d" + std::to_string(i);
      folder(outer);
      for (int j = 0; j < (folders + top - 1) / top && made < files; ++j) {
        const std::string inner = outer + "/s" + std::to_string(j);
        folder(inner);
        for (int k = 0; k < perFolder && made < files; ++k, ++made) {
          file(inner + "/f" + std::to_string(k), 1 + random_.below(4095), fileMode());
        }
      }
    }
  }

  static std::string readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open " + path);
    std::string data;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
      if (n < 0) fail("read " + path);
      data.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
  }

  void writeText(const std::string& path, const std::string& text, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail("create " + path);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      fail("write " + path);
    if (::fchmod(fd, mode) != 0) fail("chmod " + path);
    const timespec t = nextTime();
    const timespec times[2] = {t, t};
    if (::futimens(fd, times) != 0) fail("set times of " + path);
    ::close(fd);
    ++stats_.files;
    stats_.bytes += text.size();
  }

  std::string infoPlist() const {
    const std::string& n = shape_.bundleName;
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "  <key>CFBundleExecutable</key><string>" +
           n +
           "</string>\n"
           "  <key>CFBundleName</key><string>" +
           n +
           "</string>\n"
           "  <key>CFBundleIdentifier</key><string>bench." +
           n +
           "</string>\n"
           "</dict>\n</plist>\n";
  }

  const TreeShape shape_;
  const std::string top_;
  Random random_;
  std::vector<char> pool_;
  std::vector<Entry> folders_;
  TreeStats stats_;
  uint64_t clock_ = 1700000000;
  bool xattrs_ = true;
};

// ---------------------------------------------------------------------------------------------

std::string describeMode(mode_t m) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%06o", static_cast<unsigned>(m));
  return buffer;
}

std::vector<std::string> sortedNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) fail("open folder " + dir);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::pair<std::string, std::string>> xattrsOf(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
  if (size <= 0) return out;
  std::vector<char> names(static_cast<size_t>(size));
  const ssize_t got = ::llistxattr(path.c_str(), names.data(), names.size());
  for (ssize_t at = 0; at < got;) {
    const std::string name(names.data() + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    const ssize_t vs = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    std::string value(static_cast<size_t>(std::max<ssize_t>(vs, 0)), '\0');
    if (vs > 0) ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    out.emplace_back(name, value);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> sameContent(const std::string& a, const std::string& b) {
  const int fa = ::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const int fb = ::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  std::optional<std::string> problem;
  if (fa < 0 || fb < 0) problem = "cannot open";
  constexpr size_t kChunk = 1 << 20;
  const std::unique_ptr<char[]> ba(new char[kChunk]), bb(new char[kChunk]);
  while (!problem) {
    const ssize_t na = ::read(fa, ba.get(), kChunk);
    ssize_t nb = 0;
    while (nb < na) {
      const ssize_t n = ::read(fb, bb.get() + nb, static_cast<size_t>(na - nb));
      if (n <= 0) break;
      nb += n;
    }
    if (na < 0 || na != nb || std::memcmp(ba.get(), bb.get(), static_cast<size_t>(na)) != 0) {
      problem = "content differs";
    } else if (na == 0) {
      break;
    }
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return problem;
}

std::optional<std::string> compareEntry(const std::string& a, const std::string& b,
                                        const std::string& rel) {
  struct stat sa {
  }, sb{};
  if (::lstat(a.c_str(), &sa) != 0) return rel + ": missing in the first tree";
  if (::lstat(b.c_str(), &sb) != 0) return rel + ": missing in the second tree";
  if (sa.st_mode != sb.st_mode) {
    return rel + ": mode " + describeMode(sa.st_mode) + " vs " + describeMode(sb.st_mode);
  }
  if (sa.st_mtim.tv_sec != sb.st_mtim.tv_sec || sa.st_mtim.tv_nsec != sb.st_mtim.tv_nsec) {
    return rel + ": modification time differs";
  }
  if (xattrsOf(a) != xattrsOf(b)) return rel + ": extended attributes differ";
  if (S_ISLNK(sa.st_mode)) {
    char ta[4096], tb[4096];
    const ssize_t na = ::readlink(a.c_str(), ta, sizeof ta);
    const ssize_t nb = ::readlink(b.c_str(), tb, sizeof tb);
    if (na != nb || na < 0 || std::memcmp(ta, tb, static_cast<size_t>(na)) != 0) {
      return rel + ": link target differs";
    }
  } else if (S_ISREG(sa.st_mode)) {
    if (sa.st_size != sb.st_size) return rel + ": size differs";
    if (auto problem = sameContent(a, b)) return rel + ": " + *problem;
  } else if (S_ISDIR(sa.st_mode)) {
    const auto na = sortedNames(a), nb = sortedNames(b);
    if (na != nb) return rel + ": folder entries differ";
    for (const auto& n : na) {
      if (auto d = compareEntry(a + "/" + n, b + "/" + n, rel.empty() ? n : rel + "/" + n))
        return d;
    }
  }
  return std::nullopt;
}

void countInto(const std::string& path, TreeStats& stats) {
  for (const auto& name : sortedNames(path)) {
    const std::string entry = path + "/" + name;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) fail("stat " + entry);
    if (S_ISDIR(st.st_mode)) {
      ++stats.folders;
      countInto(entry, stats);
    } else if (S_ISLNK(st.st_mode)) {
      ++stats.links;
    } else {
      ++stats.files;
      stats.bytes += static_cast<uint64_t>(st.st_size);
    }
  }
}

/// Every regular file below `path` (relative to `top`), in byte order of the paths.
void filesInto(const std::string& top, const std::string& path, std::vector<std::string>& files) {
  for (const auto& name : sortedNames(top + path)) {
    const std::string entry = path + "/" + name;
    struct stat st {};
    if (::lstat((top + entry).c_str(), &st) != 0) fail("stat " + top + entry);
    if (S_ISDIR(st.st_mode)) {
      filesInto(top, entry, files);
    } else if (S_ISREG(st.st_mode)) {
      files.push_back(entry);
    }
  }
}

}  // namespace

uint64_t patchTree(const std::string& top, double fraction, uint64_t seed) {
  std::vector<std::string> all, files;
  filesInto(top, "", all);
  for (auto& f : all) {
    if (f.rfind("/Contents/MacOS/", 0) != 0 && f != "/Contents/Info.plist" &&
        f.rfind("/Contents/_CodeSignature/", 0) != 0) {
      files.push_back(std::move(f));
    }
  }
  uint64_t total = 0;
  std::vector<uint64_t> sizes;
  for (const auto& f : files) {
    struct stat st {};
    if (::lstat((top + f).c_str(), &st) != 0) fail("stat " + top + f);
    sizes.push_back(static_cast<uint64_t>(st.st_size));
    total += sizes.back();
  }
  Random random(seed);
  std::vector<char> bytes;
  uint64_t changed = 0, rewritten = 0;
  for (size_t n = 0; changed < uint64_t(fraction * double(total)) && n < 4 * files.size(); ++n) {
    const size_t at = random.below(files.size());
    if (sizes[at] == UINT64_MAX) continue;  // rewritten already
    const std::string path = top + files[at];
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) fail("stat " + path);
    changed += sizes[at];
    const uint64_t size = sizes[at] + (++rewritten % 2 == 0 ? 1 + random.below(4096) : 0);
    sizes[at] = UINT64_MAX;
    bytes.resize(size);
    for (size_t i = 0; i < size; i += 8) {
      const uint64_t r = random.next();
      std::memcpy(bytes.data() + i, &r, std::min<size_t>(8, size - i));
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail("open " + path);
    if (::write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) fail("write " + path);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(fd, times) != 0 || ::close(fd) != 0) fail("rewrite " + path);
  }
  uint64_t now = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (sizes[i] != UINT64_MAX) continue;
    struct stat st {};
    if (::lstat((top + files[i]).c_str(), &st) != 0) fail("stat " + top + files[i]);
    now += static_cast<uint64_t>(st.st_size);
  }
  return now;
}

uint64_t changedBytes(const std::string& older, const std::string& newer) {
  std::vector<std::string> files;
  filesInto(newer, "", files);
  uint64_t changed = 0;
  for (const auto& f : files) {
    struct stat a {
    }, b{};
    if (::lstat((newer + f).c_str(), &b) != 0) fail("stat " + newer + f);
    const bool same = ::lstat((older + f).c_str(), &a) == 0 && S_ISREG(a.st_mode) &&
                      a.st_size == b.st_size && (a.st_mode & 07777) == (b.st_mode & 07777) &&
                      !sameContent(older + f, newer + f);
    if (!same) changed += static_cast<uint64_t>(b.st_size);
  }
  return changed;
}

TreeStats generateTree(const TreeShape& shape, const std::string& top) {
  return Generator(shape, top).run();
}

TreeStats countTree(const std::string& top) {
  TreeStats stats;
  countInto(top, stats);
  return stats;
}

std::optional<std::string> compareTrees(const std::string& a, const std::string& b) {
  return compareEntry(a, b, "");
}

}  // namespace bench
