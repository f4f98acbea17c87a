// ItemLock on the Linux host: what may stand at the lock's names, and the record that a killed
// holder leaves for the next one, whichever account each holder runs as.
#include "platform/item_lock.h"
#include "linux/as_nobody.h"
#include "linux/file_locks.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "items.h"
#include "platform/file_manager.h"
#include "process.h"
#include "process_root.h"
#include "temp_dir.h"
#include "wait.h"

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

// Two holders exclude each other: a process that asks for the lock while this one holds it
// waits for it (as /proc/locks shows), without having taken it, and takes it once it is let go.
TEST(ItemLockHolders, ASecondWaitsUntilTheFirstLetsGo) {
  const LockFolder f;
  auto first = ItemLock::acquire(f.item());
  ASSERT_TRUE(first.ok()) << first.error().localizedDescription();
  struct stat st {};
  ASSERT_EQ(::stat(f.host(".App.app.lock").c_str(), &st), 0);
  if (!testsupport::waitsForFlock(::getpid(), st.st_ino).has_value()) {
    GTEST_SKIP() << "/proc/locks cannot be read";
  }
  const testsupport::TempDir out;
  testsupport::SpawnOptions options;
  options.outFile = out / "out";
  testsupport::Child second({PLATFORM_PROBE_PATH, "lock", f.item()}, {}, options);

  std::optional<int> ended;
  const bool waits = testsupport::waitUntil(
      [&] {
        ended = second.wait(std::chrono::milliseconds(0));
        return ended || testsupport::waitsForFlock(second.pid(), st.st_ino) == true;
      },
      std::chrono::seconds(30));
  ASSERT_FALSE(ended.has_value()) << "the second took the lock while the first held it";
  ASSERT_TRUE(waits) << "the second never waited for the lock";
  EXPECT_EQ(testsupport::readFile(out / "out").value_or("?"), "");

  first.value().release();
  const auto status = second.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the second did not take the lock once it was let go";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(testsupport::readFile(out / "out").value_or(""), "previous:\n");
  EXPECT_EQ(f.entries(), std::vector<std::string>{}) << "the second left traces";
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

/// What stands at a name of the lock's: owner, mode and content, enough to tell any change.
std::string describe(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  char mode[16];
  (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "uid " + std::to_string(st.st_uid) + " mode " + mode + " " +
         ::testing::PrintToString(testsupport::readFile(path).value_or("<unreadable>"));
}

/// Leaves in `f` what a holder that wrote the record "set-aside 1:2.3" leaves: the lock file
/// and the record, this process's, neither writable by group or others.
void leaveARecord(const LockFolder& f) {
  auto lock = ItemLock::acquire(f.item());
  ASSERT_TRUE(lock.ok()) << lock.error().localizedDescription();
  ASSERT_TRUE(lock.value().setRecord("set-aside 1:2.3").ok());
  lock.value().release();  // a record that stands outlives the holder, with its lock file
  ASSERT_EQ(f.entries(), (std::vector<std::string>{".App.app.lock", ".App.app.record"}));
}

/// The record a holder of the lock file there now would write with `text`.
std::string recordOf(const LockFolder& f, const std::string& text) {
  return "lock " + platform::FileManager().itemIdentity(f.lockPath()).value_or("?") + "\n" + text;
}

/// A change by another account, or by a holder's mistake, to what a holder left.
struct TrustCase {
  const char* name;
  void (*spoil)(const LockFolder& f);
  /// distrustedRecord(), with RECORD and LOCK for the two paths; empty when it is taken.
  std::string why;
  bool chowns = false;  ///< needs root to be made
};
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

void chownTo(const fs::path& path, uid_t uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
}
void chmodTo(const fs::path& path, mode_t mode) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

class RecordTrust : public ::testing::TestWithParam<TrustCase> {
 protected:
  void SetUp() override {
    if (GetParam().chowns && ::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  }
  /// A record and its lock file as a holder left them, then spoiled as the case says.
  void prepare() {
    leaveARecord(f_);
    if (HasFatalFailure()) return;
    GetParam().spoil(f_);
    if (HasFatalFailure()) return;
    record_ = describe(f_.host(".App.app.record"));
    lockFile_ = describe(f_.host(".App.app.lock"));
  }
  bool trusted() const { return GetParam().why.empty(); }

  LockFolder f_;
  std::string record_, lockFile_;
};

// A record that no other account could have written is taken; any other is not read, and
// stays as it is, with its lock file, for whoever it may be of, even when told to clear it.
TEST_P(RecordTrust, ATrustedRecordIsTakenAnyOtherStays) {
  prepare();
  if (HasFatalFailure()) return;
  auto lock = ItemLock::acquire(f_.item());
  ASSERT_TRUE(lock.ok()) << lock.error().localizedDescription();
  EXPECT_EQ(lock.value().previousRecord(), trusted() ? "set-aside 1:2.3" : "");
  EXPECT_EQ(lock.value().distrustedRecord(), withPaths(GetParam().why, f_));
  ASSERT_TRUE(lock.value().clearRecord().ok());
  lock.value().release();
  if (trusted()) {
    EXPECT_EQ(f_.entries(), std::vector<std::string>{});
  } else {
    EXPECT_EQ(describe(f_.host(".App.app.record")), record_);
    EXPECT_EQ(describe(f_.host(".App.app.lock")), lockFile_);
    EXPECT_EQ(f_.entries(), (std::vector<std::string>{".App.app.lock", ".App.app.record"}));
  }
}

// A holder that writes a record of its own replaces whatever stood, trusted or not, and then
// clears it as its own.
TEST_P(RecordTrust, ARecordOfItsOwnReplacesItAndIsCleared) {
  prepare();
  if (HasFatalFailure()) return;
  auto lock = ItemLock::acquire(f_.item());
  ASSERT_TRUE(lock.ok()) << lock.error().localizedDescription();
  ASSERT_TRUE(lock.value().setRecord("set-aside 4:5.6").ok());
  char mode[16];
  (void)std::snprintf(mode, sizeof mode, "%04o", 0644u);
  EXPECT_EQ(describe(f_.host(".App.app.record")),
            "uid " + std::to_string(::geteuid()) + " mode " + mode + " " +
                ::testing::PrintToString(recordOf(f_, "set-aside 4:5.6")));
  ASSERT_TRUE(lock.value().clearRecord().ok());
  EXPECT_EQ(describe(f_.host(".App.app.record")), "nothing");
  lock.value().release();
  EXPECT_EQ(f_.entries(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordTrust,
    ::testing::Values(
        TrustCase{"ItsOwn", [](const LockFolder&) {}, ""},
        TrustCase{"ItsOwnReadableByItAlone",
                  [](const LockFolder& f) {
                    chmodTo(f.host(".App.app.record"), 0600);
                    chmodTo(f.host(".App.app.lock"), 0600);
                  },
                  ""},
        // A run as root trusts root's alone.
        TrustCase{"ARecordOfNobodys",
                  [](const LockFolder& f) { chownTo(f.host(".App.app.record"), kNobody); },
                  "\"RECORD\" (owned by uid 65534, not by this account or root)", true},
        TrustCase{"ARecordGroupMayWrite",
                  [](const LockFolder& f) { chmodTo(f.host(".App.app.record"), 0664); },
                  "\"RECORD\" (group may write it)"},
        TrustCase{"ARecordOthersMayWrite",
                  [](const LockFolder& f) { chmodTo(f.host(".App.app.record"), 0646); },
                  "\"RECORD\" (others may write it)"},
        TrustCase{"ARecordGroupAndOthersMayWrite",
                  [](const LockFolder& f) { chmodTo(f.host(".App.app.record"), 0666); },
                  "\"RECORD\" (group and others may write it)"},
        TrustCase{"ALockFileOfNobodys",
                  [](const LockFolder& f) { chownTo(f.host(".App.app.lock"), kNobody); },
                  "\"RECORD\" (its lock file \"LOCK\": owned by uid 65534, not by this "
                  "account or root)",
                  true},
        TrustCase{"ALockFileGroupMayWrite",
                  [](const LockFolder& f) { chmodTo(f.host(".App.app.lock"), 0664); },
                  "\"RECORD\" (its lock file \"LOCK\": group may write it)"}),
    [](const auto& info) { return std::string(info.param.name); });

/// Another account than this process's, neither root nor nobody.
constexpr uid_t kSomeoneElse = 4242;

/// A record left by root's holder, read by nobody's.
struct NobodyCase {
  const char* name;
  void (*spoil)(const LockFolder& f);
  bool trusted;
};
void PrintTo(const NobodyCase& c, std::ostream* os) { *os << c.name; }

class RecordTrustOfAnAccount : public ::testing::TestWithParam<NobodyCase> {
 protected:
  void TearDown() override {
    if (rootMode_) fs::permissions(testsupport::processRoot(), *rootMode_);
  }
  std::optional<fs::perms> rootMode_;
};

// An account's run takes root's record and its own, and no other account's; one it does not
// take stays, and one it writes itself is its own to clear.
TEST_P(RecordTrustOfAnAccount, TakesRootsAndItsOwnOnly) {
  const auto& c = GetParam();
  if (const auto why = testsupport::cannotRunAsNobody()) GTEST_SKIP() << *why;
  const LockFolder f;
  rootMode_ = fs::status(testsupport::processRoot()).permissions();
  fs::permissions(testsupport::processRoot(), fs::perms::others_exec, fs::perm_options::add);
  ASSERT_EQ(::chown(f.dir.host().c_str(), kNobody, kNobody), 0);
  const auto asNobody = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{PLATFORM_PROBE_PATH, "lock", f.item()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto run = testsupport::runProcess(testsupport::asNobody(argv), {});
    EXPECT_EQ(run.exitCode(), 0) << run.err;
    return run.out;
  };
  const std::string taken = c.trusted ? "previous:set-aside 1:2.3\n" : "previous:\ndistrusted\n";
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replacing it" : "clearing it");
    leaveARecord(f);
    if (HasFatalFailure()) return;
    c.spoil(f);
    if (HasFatalFailure()) return;
    const std::string record = describe(f.host(".App.app.record"));
    const std::string lockFile = describe(f.host(".App.app.lock"));
    if (replace) {
      EXPECT_EQ(asNobody({"record", "set-aside 4:5.6", "clear"}), taken + "recorded\ncleared\n");
      EXPECT_EQ(f.entries(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(asNobody({"clear"}), taken + "cleared\n");
      if (c.trusted) {
        EXPECT_EQ(f.entries(), std::vector<std::string>{});
      } else {
        EXPECT_EQ(describe(f.host(".App.app.record")), record);
        EXPECT_EQ(describe(f.host(".App.app.lock")), lockFile);
      }
    }
    for (const char* name : {".App.app.lock", ".App.app.record"}) fs::remove(f.host(name));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordTrustOfAnAccount,
    ::testing::Values(
        NobodyCase{"RootsRecord", [](const LockFolder&) {}, true},
        NobodyCase{"RootsRecordGroupMayWrite",
                   [](const LockFolder& f) { chmodTo(f.host(".App.app.record"), 0664); }, false},
        NobodyCase{"AnotherAccountsRecord",
                   [](const LockFolder& f) { chownTo(f.host(".App.app.record"), kSomeoneElse); },
                   false},
        // Nothing of it is read, so it needs no reading to be told another's.
        NobodyCase{"AnotherAccountsRecordItMayNotRead",
                   [](const LockFolder& f) {
                     chownTo(f.host(".App.app.record"), kSomeoneElse);
                     chmodTo(f.host(".App.app.record"), 0600);
                   },
                   false},
        NobodyCase{"RootsRecordItMayNotReadUnderAnotherAccountsLockFile",
                   [](const LockFolder& f) {
                     chmodTo(f.host(".App.app.record"), 0600);
                     chownTo(f.host(".App.app.lock"), kSomeoneElse);
                   },
                   false},
        NobodyCase{"AnotherAccountsLockFile",
                   [](const LockFolder& f) { chownTo(f.host(".App.app.lock"), kSomeoneElse); },
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// The record the next holder reads is at most 4 KiB, its header included: a holder may write
// that much and no more, and a longer one leaves the record as it stood.
TEST(ItemLockRecord, NoLongerThanTheNextHolderReads) {
  const LockFolder f;
  auto lock = ItemLock::acquire(f.item());
  ASSERT_TRUE(lock.ok()) << lock.error().localizedDescription();
  ASSERT_TRUE(lock.value().setRecord("set-aside 1:2.3").ok());
  const std::string before = describe(f.host(".App.app.record"));
  const size_t room = 4096 - recordOf(f, "").size();
  const std::string longest(room, 'x');

  const auto tooLong = lock.value().setRecord(longest + "x");
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().localizedDescription(),
            "could not write the lock's record \"" + f.recordPath() + "\": File too large");
  EXPECT_EQ(describe(f.host(".App.app.record")), before);
  EXPECT_EQ(f.entries(), (std::vector<std::string>{".App.app.lock", ".App.app.record"}));
  lock.value().release();
  auto next = ItemLock::acquire(f.item());
  ASSERT_TRUE(next.ok()) << next.error().localizedDescription();
  EXPECT_EQ(next.value().previousRecord(), "set-aside 1:2.3");

  ASSERT_TRUE(next.value().setRecord(longest).ok());
  next.value().release();
  auto last = ItemLock::acquire(f.item());
  ASSERT_TRUE(last.ok()) << last.error().localizedDescription();
  EXPECT_EQ(last.value().previousRecord(), longest) << "the longest record is read back whole";
  ASSERT_TRUE(last.value().clearRecord().ok());
}

// What is read is what was judged: a trusted record that another account's file replaces
// between the look at it and its opening is not taken. The file comes in at the moment the lock
// opens the record (platform_probe holds the open).
TEST(ItemLockRecord, AFileSwappedInAsTheRecordIsOpenedIsNotTaken) {
  const LockFolder f;
  leaveARecord(f);
  if (HasFatalFailure()) return;
  testsupport::writeFile(f.host(".forged"), recordOf(f, "set-aside 7:8.9"), 0646);
  const auto run = testsupport::runProcess(
      {PLATFORM_PROBE_PATH, "lock-swapped", f.item(), f.dir.path(".forged")}, {});
  if (run.exitCode() == 3) GTEST_SKIP() << run.out;
  EXPECT_EQ(run.out, "previous:\ndistrusted\nintruder: swapped\n") << run.err;
  EXPECT_EQ(f.entries(), (std::vector<std::string>{".App.app.lock", ".App.app.record"}))
      << "what it did not take stays";
}

}  // namespace
