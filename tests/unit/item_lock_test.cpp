// ItemLock on the Linux host: what may stand at the lock's names, and the record that a killed
// holder leaves for the next one, whichever account each holder runs as.
#include "platform/item_lock.h"
#include "linux/as_nobody.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "items.h"
#include "process.h"
#include "process_root.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::ItemLock;

using testsupport::kNobody;

/// The folder a lock is tried in, and the names the lock uses there for the item "App.app".
struct LockFolder {
  testsupport::RootTempDir dir{"/Applications"};
  std::string item() const { return dir.path("App.app"); }
  std::string lockPath() const { return dir.path(".App.app.lock"); }
  std::string recordPath() const { return dir.path(".App.app.record"); }
  fs::path host(const std::string& name) const { return dir.host(name); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.host())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

/// What stands at the lock's names before a run takes it.
struct NameCase {
  const char* name;
  void (*prepare)(const LockFolder& f);
  /// The error's text, with LOCK and RECORD for the two paths; empty when the lock is taken.
  std::string failure;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

std::string withPaths(std::string text, const LockFolder& f) {
  for (const auto& [mark, path] :
       {std::pair<std::string, std::string>{"LOCK", f.lockPath()}, {"RECORD", f.recordPath()}}) {
    for (size_t at; (at = text.find(mark)) != std::string::npos;) {
      text.replace(at, mark.size(), path);
    }
  }
  return text;
}

class WhatStandsAtTheLocksNames : public ::testing::TestWithParam<NameCase> {};

// A lock it cannot be sure of is never taken: the error says which name and why. One it can
// take leaves nothing behind once let go but what was there before.
TEST_P(WhatStandsAtTheLocksNames, TakesTheLockOnlyOnAPlainFileItCanRead) {
  const auto& c = GetParam();
  const LockFolder f;
  c.prepare(f);
  const auto before = f.entries();
  struct stat there {};
  const bool made = ::lstat(f.host(".App.app.lock").c_str(), &there) != 0;
  // A strict umask must not keep other accounts out of a lock file it makes; one that is
  // there is taken as it is.
  const mode_t umask = ::umask(077);
  auto lock = ItemLock::acquire(f.item());
  ::umask(umask);
  if (c.failure.empty()) {
    ASSERT_TRUE(lock.ok()) << lock.error().localizedDescription();
    struct stat st {};
    ASSERT_EQ(::lstat(f.host(".App.app.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, made ? 0644u : there.st_mode & 07777);
    EXPECT_EQ(lock.value().previousRecord(), "");
    lock.value().release();
    std::vector<std::string> left = before;
    std::erase(left, ".App.app.lock");
    std::erase(left, ".App.app.record");  // a record of a holder that let go goes too
    EXPECT_EQ(f.entries(), left);
  } else {
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().localizedDescription(), withPaths(c.failure, f));
    EXPECT_EQ(f.entries(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WhatStandsAtTheLocksNames,
    ::testing::Values(
        NameCase{"Nothing", [](const LockFolder&) {}, ""},
        NameCase{
            "AnotherRunsLockFile",
            [](const LockFolder& f) { testsupport::writeFile(f.host(".App.app.lock"), "", 0600); },
            ""},
        NameCase{"ARecordOfAHolderThatLetGo",
                 [](const LockFolder& f) {
                   testsupport::writeFile(f.host(".App.app.record"),
                                          "lock 1:0.000000000\nset-aside 1:2.3", 0644);
                 },
                 ""},
        NameCase{"AFolder",
                 [](const LockFolder& f) { fs::create_directory(f.host(".App.app.lock")); },
                 "could not lock \"LOCK\", which is a folder: File exists"},
        NameCase{"ANamedPipe",
                 [](const LockFolder& f) {
                   ASSERT_EQ(::mkfifo(f.host(".App.app.lock").c_str(), 0644), 0);
                 },
                 "could not lock \"LOCK\", which is a named pipe: File exists"},
        NameCase{"ALinkToAPlainFile",
                 [](const LockFolder& f) {
                   testsupport::writeFile(f.host("elsewhere"), "", 0644);
                   fs::create_symlink("elsewhere", f.host(".App.app.lock"));
                 },
                 "could not lock \"LOCK\", which is a symbolic link: File exists"},
        NameCase{
            "ADanglingLink",
            [](const LockFolder& f) { fs::create_symlink("nowhere", f.host(".App.app.lock")); },
            "could not lock \"LOCK\", which is a symbolic link: File exists"},
        NameCase{"TheRecordAFolder",
                 [](const LockFolder& f) { fs::create_directory(f.host(".App.app.record")); },
                 "could not read the lock's record \"RECORD\", which is a folder: File exists"},
        NameCase{"TheRecordANamedPipe",
                 [](const LockFolder& f) {
                   ASSERT_EQ(::mkfifo(f.host(".App.app.record").c_str(), 0644), 0);
                 },
                 "could not read the lock's record \"RECORD\", which is a named pipe: File "
                 "exists"},
        NameCase{"TheRecordALink",
                 [](const LockFolder& f) {
                   testsupport::writeFile(f.host("elsewhere"), "lock x\n", 0644);
                   fs::create_symlink("elsewhere", f.host(".App.app.record"));
                 },
                 "could not read the lock's record \"RECORD\", which is a symbolic link: File "
                 "exists"},
        NameCase{"TheRecordTooLongToBeOurs",
                 [](const LockFolder& f) {
                   testsupport::writeFile(f.host(".App.app.record"), std::string(5000, 'x'), 0644);
                 },
                 "could not read the lock's record \"RECORD\": File too large"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ItemLockFolder, AMissingFolderIsNoLock) {
  const LockFolder f;
  const auto lock = ItemLock::acquire(f.dir.path("Missing/App.app"));
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(
      lock.error().localizedDescription(),
      "could not lock \"" + f.dir.path("Missing/.App.app.lock") + "\": No such file or directory");
}

/// One holder after another, each a process of its own (platform_probe), or a change by hand.
enum class Who { kRoot, kNobody, kRemoveTheLockFile };
struct Holder {
  Who who;
  std::vector<std::string> args;  ///< after "lock ITEM"
  std::string out;                ///< what it prints
};
struct RecordCase {
  const char* name;
  std::vector<Holder> holders;
};
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class RecordBetweenHolders : public ::testing::TestWithParam<RecordCase> {
 protected:
  void TearDown() override {
    if (rootMode_) fs::permissions(testsupport::processRoot(), *rootMode_);
  }
  /// Lets nobody reach the lock's folder and change it, as an account that may change the
  /// applications folder can.
  void shareWithNobody(const LockFolder& f) {
    rootMode_ = fs::status(testsupport::processRoot()).permissions();
    fs::permissions(testsupport::processRoot(), fs::perms::others_exec | fs::perms::group_exec,
                    fs::perm_options::add);
    ASSERT_EQ(::chown(f.dir.host().c_str(), kNobody, kNobody), 0);
  }
  std::optional<fs::perms> rootMode_;
};

// Whoever holds the lock, a strict umask and all, the next holder of any account can take it and
// read the record; a record stays only while it stands, and counts only with its lock file.
TEST_P(RecordBetweenHolders, TheNextHolderReadsWhatStands) {
  const auto& c = GetParam();
  const LockFolder f;
  const bool nobody = std::any_of(c.holders.begin(), c.holders.end(),
                                  [](const Holder& h) { return h.who == Who::kNobody; });
  if (nobody) {
    if (const auto why = testsupport::cannotRunAsNobody()) GTEST_SKIP() << *why;
    shareWithNobody(f);
    if (HasFatalFailure()) return;
  }
  for (size_t i = 0; i < c.holders.size(); ++i) {
    const auto& h = c.holders[i];
    SCOPED_TRACE("holder " + std::to_string(i));
    if (h.who == Who::kRemoveTheLockFile) {
      ASSERT_TRUE(fs::remove(f.host(".App.app.lock")));
      continue;
    }
    std::vector<std::string> argv{PLATFORM_PROBE_PATH, "--umask", "077", "lock", f.item()};
    argv.insert(argv.end(), h.args.begin(), h.args.end());
    if (h.who == Who::kNobody) argv = testsupport::asNobody(argv);
    const auto run = testsupport::runProcess(argv, {});
    EXPECT_EQ(run.out, h.out) << run.err;
    EXPECT_EQ(run.exitCode(), 0) << run.err;
    // Every trace it left can be read by every account.
    for (const char* name : {".App.app.lock", ".App.app.record"}) {
      struct stat st {};
      if (::lstat(f.host(name).c_str(), &st) == 0) {
        EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
      }
    }
  }
  EXPECT_EQ(f.entries(), std::vector<std::string>{}) << "the last holder left traces";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordBetweenHolders,
    ::testing::Values(
        RecordCase{"AKilledHoldersRecordIsReadUntilCleared",
                   {{Who::kRoot, {"record", "set-aside 1", "killed"}, "previous:\nrecorded\n"},
                    // A holder that never changes it passes it on.
                    {Who::kRoot, {}, "previous:set-aside 1\n"},
                    {Who::kRoot, {"clear"}, "previous:set-aside 1\ncleared\n"}}},
        // Root's record serves anyone's run; another account's never serves root's, which
        // leaves it as it is, even when told to clear it, for that account's next run.
        RecordCase{"BetweenAccountsRootsServesAnyoneAndNoOnesServesRoot",
                   {{Who::kRoot, {"record", "set-aside 1", "killed"}, "previous:\nrecorded\n"},
                    {Who::kNobody,
                     {"record", "set-aside 2", "killed"},
                     "previous:set-aside 1\nrecorded\n"},
                    {Who::kRoot, {"clear"}, "previous:\ndistrusted\ncleared\n"},
                    {Who::kNobody, {"clear"}, "previous:set-aside 2\ncleared\n"}}},
        RecordCase{"AStandingRecordOutlivesAHolderThatLetsGo",
                   {{Who::kRoot, {"record", "set-aside 1"}, "previous:\nrecorded\n"},
                    {Who::kRoot, {"clear"}, "previous:set-aside 1\ncleared\n"}}},
        RecordCase{"ARecordWithoutItsLockFileNeverCounts",
                   {{Who::kRoot, {"record", "set-aside 1", "killed"}, "previous:\nrecorded\n"},
                    {Who::kRemoveTheLockFile, {}, ""},
                    {Who::kRoot, {}, "previous:\n"}}},
        RecordCase{"ARecordClearedIsGoneForTheNext",
                   {{Who::kRoot,
                     {"record", "set-aside 1", "clear", "killed"},
                     "previous:\nrecorded\ncleared\n"},
                    {Who::kRoot, {}, "previous:\n"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
