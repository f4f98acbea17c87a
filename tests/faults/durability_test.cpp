// One whole update recorded with strace, and the order of its writes and flushes that lets it
// survive a power loss at any moment: the new bundle is on stable storage before it takes the
// installed one's place, each rename beside the installed application is flushed before the
// next step, the set-aside bundle (the only other whole copy) is removed only once the new one
// is in place for good, and the log reaches the disk with its name.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "files.h"
#include "lines.h"
#include "linux/strace_log.h"
#include "process.h"
#include "system_root.h"
#include "update_rig.h"

namespace {

namespace fs = std::filesystem;
using faults::Rig;
using testsupport::StraceCall;
using testsupport::SystemRoot;

constexpr size_t kNever = std::string::npos;

/// What strace records: every call that makes, removes, renames, writes or flushes an item,
/// or sets what it records about an item. Those a processor does not have are left out ("?").
const std::vector<std::string> kRecorded = {
    "renameat2", "renameat",  "?rename",   "linkat",    "?link",     "unlinkat", "?unlink",
    "?rmdir",    "mkdirat",   "?mkdir",    "symlinkat", "?symlink",  "openat",   "?open",
    "?creat",    "write",     "pwrite64",  "writev",    "pwritev",   "pwritev2", "copy_file_range",
    "sendfile",  "ftruncate", "truncate",  "fchmod",    "fchmodat",  "?chmod",   "fchown",
    "fchownat",  "utimensat", "fsetxattr", "setxattr",  "lsetxattr", "fsync",    "fdatasync",
    "syncfs",    "sync"};

std::string parentOf(const std::string& path) { return fs::path(path).parent_path().string(); }

bool isWithin(const std::string& path, const std::string& top) {
  return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
                         path[top.size()] == '/');
}

/// What a call changes: the items it writes, makes, removes or renames, or whose mode, owner,
/// times or attributes it sets; and the folders whose entries it changes.
struct Changes {
  std::vector<std::string> items;
  std::vector<std::string> folders;
};

Changes changesOf(const StraceCall& c) {
  Changes out;
  const auto entry = [&](const std::optional<std::string>& path) {
    if (!path) return;
    out.items.push_back(*path);
    out.folders.push_back(parentOf(*path));
  };
  const auto item = [&](const std::optional<std::string>& path) {
    if (path) out.items.push_back(*path);
  };
  const std::string& n = c.name;
  if (n == "renameat" || n == "renameat2" || n == "linkat") {
    entry(c.pathAt(0));
    entry(c.pathAt(2));
  } else if (n == "rename" || n == "link") {
    entry(c.string(0));
    entry(c.string(1));
  } else if (n == "unlinkat" || n == "mkdirat") {
    entry(c.pathAt(0));
  } else if (n == "unlink" || n == "rmdir" || n == "mkdir") {
    entry(c.string(0));
  } else if (n == "symlinkat") {
    entry(c.pathAt(1));
  } else if (n == "symlink") {
    entry(c.string(1));
  } else if (n == "openat" || n == "open" || n == "creat") {
    const std::string flags =
        c.arguments.size() > (n == "openat" ? 2u : 1u) ? c.arguments[n == "openat" ? 2 : 1] : "";
    const bool creates = n == "creat" || flags.find("O_CREAT") != std::string::npos;
    if (creates || flags.find("O_TRUNC") != std::string::npos) {
      const auto path = c.resultPath() ? c.resultPath() : n == "openat" ? c.pathAt(0) : c.string(0);
      if (creates) {
        entry(path);
      } else {
        item(path);
      }
    }
  } else if (n == "copy_file_range") {
    item(c.descriptorPath(2));
  } else if (n == "utimensat" || n == "fchmodat" || n == "fchownat") {
    item(c.arguments.size() > 1 && c.arguments[1] == "NULL" ? c.descriptorPath(0) : c.pathAt(0));
  } else if (n == "truncate" || n == "chmod" || n == "setxattr" || n == "lsetxattr") {
    item(c.string(0));
  } else if (n != "fsync" && n != "fdatasync" && n != "syncfs" && n != "sync") {
    item(c.descriptorPath(0));  // write, pwrite64, ftruncate, fchmod, fchown, fsetxattr, ...
  }
  return out;
}

bool isFlush(const StraceCall& c) { return c.name == "fsync" || c.name == "fdatasync"; }

/// The update as strace saw it, with questions about its order.
class Recording {
 public:
  explicit Recording(std::vector<StraceCall> calls) {
    for (auto& c : calls) {
      if (!c.failed() && c.ended != kNever) calls_.push_back(std::move(c));
    }
  }

  const std::vector<StraceCall>& calls() const { return calls_; }

  /// The first successful call that `match` takes, started after line `after`.
  const StraceCall* first(const std::function<bool(const StraceCall&)>& match,
                          size_t after = 0) const {
    for (const auto& c : calls_) {
      if (c.started >= after && match(c)) return &c;
    }
    return nullptr;
  }

  /// The renames from `from` to `to`.
  std::vector<const StraceCall*> renames(const std::string& from, const std::string& to) const {
    std::vector<const StraceCall*> out;
    for (const auto& c : calls_) {
      const auto changes = changesOf(c);
      if (c.name.find("rename") == 0 && changes.items.size() == 2 && changes.items[0] == from &&
          changes.items[1] == to) {
        out.push_back(&c);
      }
    }
    return out;
  }

  /// A flush of `path` that began after line `after` and ended before line `before`.
  const StraceCall* flush(const std::string& path, size_t after, size_t before) const {
    for (const auto& c : calls_) {
      if (isFlush(c) && c.started > after && c.ended < before && c.descriptorPath(0) == path) {
        return &c;
      }
    }
    return nullptr;
  }

  /// Where the last change to `path` itself (or, for `entries`, to the entries of the folder
  /// at `path`) before line `before` ended; 0 when there was none.
  size_t lastChange(const std::string& path, size_t before, bool entries) const {
    size_t last = 0;
    for (const auto& c : calls_) {
      if (c.started >= before) break;
      const auto changes = changesOf(c);
      const auto& list = entries ? changes.folders : changes.items;
      if (std::find(list.begin(), list.end(), path) != list.end()) last = std::max(last, c.ended);
    }
    return last;
  }

 private:
  std::vector<StraceCall> calls_;
};

/// The paths of one update, on the host.
struct UpdatePaths {
  std::string applications, app, temp, staging, removing, record, newRecord, log;
  std::vector<std::pair<std::string, bool>> staged;  ///< the staged bundle's items; folders?
};

/// What in `update` leaves the update open to a power loss, a line for each fault.
std::vector<std::string> durabilityFaults(const Recording& update, const UpdatePaths& p) {
  std::vector<std::string> faults;
  const auto fault = [&](const std::string& text) { faults.push_back(text); };
  const auto setAside = update.renames(p.app, p.temp);
  const auto placed = update.renames(p.staging, p.app);
  const auto discarded = update.renames(p.temp, p.removing);
  if (setAside.size() != 1 || placed.size() != 1 || discarded.size() != 1) {
    fault("not one rename each for setting aside, placing and discarding (" +
          std::to_string(setAside.size()) + ", " + std::to_string(placed.size()) + ", " +
          std::to_string(discarded.size()) + ")");
    return faults;
  }
  const size_t placing = placed[0]->started;

  // Every folder and file of the new bundle is flushed after its last change and before the
  // rename into place: what the rename publishes is on the disk. One flush of the whole file
  // system after the last change does that for all of them; else each needs its own.
  size_t lastStagedChange = 0;
  for (const auto& [path, folder] : p.staged) {
    lastStagedChange = std::max(lastStagedChange, update.lastChange(path, placing, false));
    if (folder)
      lastStagedChange = std::max(lastStagedChange, update.lastChange(path, placing, true));
  }
  const bool wholeFileSystemFlushed = update.first([&](const StraceCall& c) {
    return (c.name == "syncfs" || c.name == "sync") && c.started > lastStagedChange &&
           c.ended < placing;
  }) != nullptr;
  for (const auto& [path, folder] : p.staged) {
    if (wholeFileSystemFlushed) break;
    size_t changed = update.lastChange(path, placing, false);
    if (folder) changed = std::max(changed, update.lastChange(path, placing, true));
    if (!update.flush(path, changed, placing)) {
      fault("not flushed after its last change and before the rename into place: " + path);
    }
  }

  // The folder of the installed application is flushed after each rename in it, before the
  // next one: each step is on the disk before the next begins.
  std::vector<const StraceCall*> renamesThere;
  for (const auto& c : update.calls()) {
    const auto changes = changesOf(c);
    if (c.name.find("rename") == 0 && std::find(changes.folders.begin(), changes.folders.end(),
                                                p.applications) != changes.folders.end()) {
      renamesThere.push_back(&c);
    }
  }
  for (size_t i = 0; i < renamesThere.size(); ++i) {
    const size_t next = i + 1 < renamesThere.size() ? renamesThere[i + 1]->started : kNever;
    if (!update.flush(p.applications, renamesThere[i]->ended, next)) {
      const auto items = changesOf(*renamesThere[i]).items;
      fault("/Applications not flushed after the rename of " + items[0] + " to " + items[1] +
            " and before the next rename there");
    }
  }

  // The lock's record of the set-aside bundle is on the disk before the bundle is set aside:
  // flushed under its new name, renamed into place, and the rename flushed.
  const StraceCall* recorded = nullptr;
  for (const auto* c : update.renames(p.newRecord, p.record)) {
    if (c->ended < setAside[0]->started) recorded = c;
  }
  if (!recorded) {
    fault("the lock's record not written before the installed bundle is set aside");
  } else {
    const size_t written = update.lastChange(p.newRecord, recorded->started, false);
    if (!written || !update.flush(p.newRecord, written, recorded->started)) {
      fault("the lock's record not flushed before it is renamed into place");
    }
    if (!update.flush(p.applications, recorded->ended, setAside[0]->started)) {
      fault("the lock's record not flushed into its folder before the bundle is set aside");
    }
  }

  // Nothing of the set-aside bundle goes before the new one is in place for good.
  const StraceCall* placedForGood = update.flush(p.applications, placed[0]->ended, kNever);
  const StraceCall* firstRemoval = update.first([&](const StraceCall& c) {
    if (c.name != "unlinkat" && c.name != "unlink" && c.name != "rmdir") return false;
    const auto items = changesOf(c).items;
    return !items.empty() && (isWithin(items[0], p.temp) || isWithin(items[0], p.removing));
  });
  if (!firstRemoval) {
    fault("the set-aside bundle never removed");
  } else if (!placedForGood || firstRemoval->started < placedForGood->ended) {
    fault("the set-aside bundle removed before the new one is in place and flushed");
  }

  // Log.txt reaches the disk after its last write, and so does its name in its folder.
  const size_t written = update.lastChange(p.log, kNever, false);
  if (!written || !update.flush(p.log, written, kNever)) {
    fault("Log.txt not flushed after it is written");
  }
  const std::string logFolder = parentOf(p.log);
  const size_t named = update.lastChange(logFolder, kNever, true);
  if (!named || !update.flush(logFolder, named, kNever)) {
    fault(
        "the folder of Log.txt not flushed after Log.txt was made in it: a power loss can "
        "take the new log's name with it");
  }
  return faults;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

/// One update, recorded once for all the tests of the suite.
class Durability : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto strace = testsupport::findStrace();
    if (!strace) {
      skipped_ = "strace is not installed (scripts/deps.sh installs it)";
      return;
    }
    testsupport::becomeSubreaper();
    rig_ = new Rig(24, 3000);
    rig_->reset();
    const fs::path record = rig_->root.hostRoot() / "update.strace";
    const auto run = testsupport::runUnderStrace(*strace, kRecorded, record,
                                                 {rig_->root.updaterExecutable().string()},
                                                 rig_->root.environment());
    testsupport::reapAllChildren(std::chrono::seconds(20));
    if (run.exitCode() != 255 && run.err.find("ptrace") != std::string::npos) {
      skipped_ = "strace cannot trace here: " + run.err;
      return;
    }
    runError_ = run.exitCode() == 255 ? ""
                                      : "the traced run ended with " +
                                            std::to_string(run.exitCode()) + ": " + run.err;
    recording_ = testsupport::readFile(record).value_or("");
    auto& p = paths_;
    p.applications = rig_->root.host("/Applications").string();
    p.app = rig_->app().string();
    p.temp = rig_->temp().string();
    p.staging = rig_->staging().string();
    p.removing = rig_->removing().string();
    p.record = rig_->record().string();
    p.newRecord = rig_->newRecord().string();
    p.log = (rig_->root.host(SystemRoot::kBase) / "Log.txt").string();
    // What the rename published: the staged bundle's folders and files, by their staged paths.
    p.staged = {{p.staging, true}};
    for (const auto& entry : fs::recursive_directory_iterator(p.app)) {
      const auto status = entry.symlink_status();
      if (!fs::is_directory(status) && !fs::is_regular_file(status)) continue;
      p.staged.emplace_back(p.staging + "/" + fs::relative(entry.path(), p.app).string(),
                            fs::is_directory(status));
    }
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  void SetUp() override {
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    ASSERT_EQ(runError_, "");
  }

  static inline Rig* rig_ = nullptr;
  static inline std::string skipped_;
  static inline std::string runError_;
  static inline std::string recording_;
  static inline UpdatePaths paths_;
};

TEST_F(Durability, AnUpdateIsFlushedInTheOrderThatSurvivesAPowerLoss) {
  ASSERT_EQ(testsupport::snapshotDifference(
                testsupport::snapshot(rig_->app(), testsupport::kContentsOnly), rig_->newManifest),
            "");
  ASSERT_GT(paths_.staged.size(), 30u);
  const Recording update(testsupport::parseStrace(recording_));
  EXPECT_EQ(joined(durabilityFaults(update, paths_)), "");
}

/// The recording with a line dropped or moved, and the fault that must then be found.
struct Doctored {
  const char* name;
  /// Changes the recording's lines; false when the line to change is not there.
  bool (*doctor)(std::vector<std::string>& lines, const UpdatePaths& p);
  const char* fault;  ///< the start of the fault's line
};
void PrintTo(const Doctored& c, std::ostream* os) { *os << c.name; }

/// The index of the first line that holds all of `parts`, or npos.
size_t lineWith(const std::vector<std::string>& lines, const std::vector<std::string>& parts,
                size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
          return lines[i].find(part) != std::string::npos;
        })) {
      return i;
    }
  }
  return kNever;
}

/// Moves line `from` to stand at `to`, before the line that stood there (`to` < `from`).
void moveLine(std::vector<std::string>& lines, size_t from, size_t to) {
  std::rotate(lines.begin() + static_cast<long>(to), lines.begin() + static_cast<long>(from),
              lines.begin() + static_cast<long>(from) + 1);
}

bool dropLine(std::vector<std::string>& lines, const std::vector<std::string>& parts) {
  const size_t i = lineWith(lines, parts);
  if (i == kNever) return false;
  lines.erase(lines.begin() + static_cast<long>(i));
  return true;
}

class DoctoredRecording : public Durability, public ::testing::WithParamInterface<Doctored> {};

// Each check finds what it is there for in a recording that lacks it: none passes for want of
// reading strace's lines.
TEST_P(DoctoredRecording, IsFoundOut) {
  auto lines = testsupport::lines(recording_);
  ASSERT_TRUE(GetParam().doctor(lines, paths_)) << "the line to change is not in the recording";
  const Recording update(testsupport::parseStrace(joined(lines)));
  const auto faults = durabilityFaults(update, paths_);
  EXPECT_TRUE(std::any_of(faults.begin(), faults.end(),
                          [](const std::string& f) { return f.rfind(GetParam().fault, 0) == 0; }))
      << "found instead:\n"
      << joined(faults);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DoctoredRecording,
    ::testing::Values(
        Doctored{"TheStagedBundleNotFlushed",
                 [](auto& lines, const auto& p) {
                   return dropLine(lines, {"fsync(", "<" + p.staging + "/Contents/Info.plist>"});
                 },
                 "not flushed after its last change and before the rename into place"},
        Doctored{"TheStagedBundleFlushedBeforeItsLastChange",
                 [](auto& lines, const auto& p) {
                   // The staged Info.plist's flush, moved before the file is made.
                   const size_t flush =
                       lineWith(lines, {"fsync(", "<" + p.staging + "/Contents/Info.plist>"});
                   const size_t made = lineWith(lines, {"openat(", "<" + p.staging + "/Contents>",
                                                        "\"Info.plist\"", "O_CREAT"});
                   if (flush == kNever || made == kNever || made > flush) return false;
                   moveLine(lines, flush, made);
                   return true;
                 },
                 "not flushed after its last change and before the rename into place"},
        Doctored{
            "NoFlushAfterSettingAside",
            [](auto& lines, const auto& p) {
              const size_t setAside = lineWith(lines, {"rename", "\"OrbisaMessenger_temp.app\""});
              const size_t flush =
                  lineWith(lines, {"fsync(", "<" + p.applications + ">"}, setAside);
              if (flush == kNever) return false;
              lines.erase(lines.begin() + static_cast<long>(flush));
              return true;
            },
            "/Applications not flushed after the rename"},
        Doctored{"LockRecordNotFlushed",
                 [](auto& lines, const auto& p) {
                   return dropLine(lines, {"fsync(", "<" + p.newRecord + ">"});
                 },
                 "the lock's record not flushed"},
        Doctored{
            "LockRecordNotFlushedIntoItsFolder",
            [](auto& lines, const auto& p) {
              const size_t rename = lineWith(lines, {"rename", "\".OrbisaMessenger.app.record\""});
              const size_t flush = lineWith(lines, {"fsync(", "<" + p.applications + ">"}, rename);
              if (rename == kNever || flush == kNever) return false;
              lines.erase(lines.begin() + static_cast<long>(flush));
              return true;
            },
            "the lock's record not flushed"},
        Doctored{"RemovalBeforeThePlacing",
                 [](auto& lines, const auto& p) {
                   // The first removal in the set-aside bundle, moved before the rename into
                   // place.
                   const size_t removal = lineWith(lines, {"unlinkat(", p.removing + "/", ") = 0"});
                   const size_t placing =
                       lineWith(lines, {"rename", "\".OrbisaMessenger.app.updating\""});
                   if (removal == kNever || placing == kNever || removal < placing) return false;
                   moveLine(lines, removal, placing);
                   return true;
                 },
                 "the set-aside bundle removed before"},
        Doctored{"LogFolderNotFlushed",
                 [](auto& lines, const auto& p) {
                   return dropLine(lines, {"fsync(", "<" + parentOf(p.log) + ">"});
                 },
                 "the folder of Log.txt not flushed"},
        Doctored{"LogNotFlushed",
                 [](auto& lines, const auto& p) {
                   return dropLine(lines, {"fsync(", "<" + p.log + ">"});
                 },
                 "Log.txt not flushed after it is written"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
