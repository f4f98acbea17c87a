// Fuzzes the record of an item's lock (platform/item_lock.h): the few lines a holder leaves
// for the next one, which that holder reads back from a file anyone of its account could have
// written. Each input is a record's text and a control byte. Written by a holder, it must be
// taken exactly when it fits the one bound that both sides share (ItemLock::kMaxRecordBytes,
// its header included), land on disk as that header and the text, and be what the next holder
// reads. Put at the record's place by hand, the next holder must refuse it when it is longer
// than the bound, take its text only after the header that names the lock file it stands
// beside, and leave alone one that group or others may write. Everything happens within the
// account the target runs as.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_support.h"
#include "platform/item_lock.h"
#include "platform/linux/tree_walk_linux.h"
#include "platform/posix/file_descriptor.h"

namespace fs = std::filesystem;

namespace {

using fuzz::check;
using platform::ItemLock;
using platform::posix::ScopedFd;

constexpr const char* kItem = "/Applications/App.app";
constexpr const char* kLockName = ".App.app.lock";
constexpr const char* kRecordName = ".App.app.record";

fs::path g_folder;    // the host folder of kItem: the lock's files and nothing else
int g_folderFd = -1;  // that folder, open for as long as the target runs

enum Control : uint8_t {
  kSized = 1,          // the text cut or padded to the bound's length, give or take a few
  kByHand = 2,         // the record file written by hand, not by a holder
  kWithHeader = 4,     // by hand: the header of the lock file it stands beside first
  kGroupWritable = 8,  // by hand: a record that group may write
};

bool exists(const char* name) {
  struct stat st {};
  return ::fstatat(g_folderFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool folderIsEmpty() { return fs::is_empty(g_folder); }

void removeTraces() {
  for (const char* name : {kLockName, kRecordName, ".App.app.record.new"}) {
    (void)::unlinkat(g_folderFd, name, 0);
  }
}

std::string readFile(const char* name) {
  const ScopedFd fd(::openat(g_folderFd, name, O_RDONLY | O_CLOEXEC));
  check(fd.valid(), "the record file is there");
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    check(n >= 0, "the record file can be read");
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

void writeFile(const char* name, std::string_view bytes, mode_t mode) {
  const ScopedFd fd(::openat(g_folderFd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid() || ::fchmod(fd.get(), mode) != 0 ||
      platform::posix::writeAll(fd.get(), bytes) != 0) {
    std::abort();
  }
}

/// The header of a record written under the lock file there now.
std::string headerOfLockFile() {
  const auto identity = platform::linux_host::identityAt(g_folderFd, kLockName);
  check(identity.has_value(), "the lock file has an identity");
  return "lock " + *identity + "\n";
}

bool isTooLarge(const platform::Error& error) { return error.code() == std::errc::file_too_large; }

/// A holder writes `text`; the next one must read it back.
void writtenByAHolder(std::string_view text) {
  {
    auto first = ItemLock::acquire(kItem);
    check(first.ok(), "a lock on a clean folder is taken");
    check(first.value().previousRecord().empty() && first.value().distrustedRecord().empty(),
          "a clean folder holds no record");
    const std::string header = headerOfLockFile();
    const bool fits = header.size() + text.size() <= ItemLock::kMaxRecordBytes;
    const auto set = first.value().setRecord(text);
    check(set.ok() == fits, "a record is written exactly when it fits the bound");
    if (!fits) {
      check(isTooLarge(set.error()), "a record too long is refused as too large");
      check(!exists(kRecordName), "a record refused leaves no record file");
      first.value().release();
      check(folderIsEmpty(), "letting go with no record leaves no trace");
      return;
    }
    check(readFile(kRecordName) == header + std::string(text),
          "the record file is the header and the text");
    first.value().release();  // the record stands, as for a holder killed now
  }
  auto next = ItemLock::acquire(kItem);
  check(next.ok(), "a record the writer wrote is one the next holder reads");
  check(next.value().previousRecord() == text, "the next holder reads what was written");
  check(next.value().distrustedRecord().empty(), "a record of this account is trusted");
  check(next.value().clearRecord().ok(), "a record read can be removed");
  next.value().release();
  check(folderIsEmpty(), "letting go once the record is cleared leaves no trace");
}

/// `bytes` at the record's place beside a lock file of no holder; the next holder reads them.
void writtenByHand(std::string_view bytes, uint8_t control) {
  writeFile(kLockName, {}, 0644);
  const std::string header = headerOfLockFile();
  std::string record = (control & kWithHeader) ? header : std::string();
  record.append(bytes);
  const bool distrusted = (control & kGroupWritable) != 0;
  writeFile(kRecordName, record, distrusted ? 0664 : 0644);

  auto lock = ItemLock::acquire(kItem);
  if (distrusted) {
    check(lock.ok(), "a record another account could have written does not stop the lock");
    check(lock.value().previousRecord().empty(), "a record group may write is not taken");
    check(!lock.value().distrustedRecord().empty(), "a record not taken says why");
    check(lock.value().clearRecord().ok(), "clearing leaves a distrusted record be");
    lock.value().release();
    check(readFile(kRecordName) == record, "a distrusted record stays as it was");
  } else if (record.size() > ItemLock::kMaxRecordBytes) {
    check(!lock.ok(), "a record longer than the bound is refused");
    check(isTooLarge(lock.error()), "a record longer than the bound is refused as too large");
    check(readFile(kRecordName) == record, "a record refused stays as it was");
  } else {
    check(lock.ok(), "a record within the bound is read");
    const std::string expected =
        record.starts_with(header) ? record.substr(header.size()) : std::string();
    check(lock.value().previousRecord() == expected,
          "the text after the header of this lock file is taken, and only that");
    lock.value().release();
    // A record taken stands for the next holder; one of another lock file is gone with it.
    check(exists(kRecordName) == !expected.empty() && exists(kLockName) == !expected.empty(),
          "the traces stay exactly while a record stands");
  }
  removeTraces();
  check(folderIsEmpty(), "the folder is clean again");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path root = fuzz::makeWorkFolder("fuzz-item-lock");
  g_folder = root / "Applications";
  fs::create_directory(g_folder);
  g_folderFd = ::open(g_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_folderFd < 0) std::abort();
  setenv("UPDATER_SYSROOT", root.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (control & kSized) {
    // Around the longest text that fits beside the header of a lock file on this folder.
    writeFile(kLockName, {}, 0644);
    const size_t room = ItemLock::kMaxRecordBytes - headerOfLockFile().size();
    removeTraces();
    const size_t length = room + (control >> 4) - 8;
    const std::string pattern = text.empty() ? std::string("x") : text;
    while (text.size() < length) text += pattern;
    text.resize(length);
  }
  if (control & kByHand) {
    writtenByHand(text, control);
  } else {
    writtenByAHolder(text);
  }
  return 0;
}
