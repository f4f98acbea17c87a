// Calls the platform layer in a process of its own, for the tests that need one: one the
// kernel treats as on a file system without a rename that refuses to replace, one killed while
// it holds a lock, or one of another account. Paths are inside UPDATER_SYSROOT.
//
//   platform_probe move FROM TO
//       FileManager::moveItem, with renameat2(RENAME_NOREPLACE) refused with EINVAL (a seccomp
//       filter), as file systems without it refuse it. Prints "ok" or "failed ERRNO TEXT".
//   platform_probe move-intruded FROM TO
//       The same; and when the move enters its plain rename, it is held there (a seccomp
//       listener) while an intruder tries to make an empty folder at TO, and then let go.
//       Prints "intruder: made" or "intruder: ERRNO", then the move's line.
//   platform_probe plain-move FROM TO
//       FileManager::moveItem as it is, for a tracer to see what it does. Prints as move does.
//   platform_probe write FILE TEXT
//       FileManager::writeData of TEXT to a new FILE. Prints "ok" or "failed ERRNO TEXT".
//   platform_probe [--umask OCTAL] lock ITEM [record TEXT] [clear] [killed]
//       ItemLock::acquire on ITEM; prints "previous:" and the record a previous holder left,
//       "distrusted" when a record stood that it did not take (another account's), then
//       "recorded" or "cleared" for what it was asked to do, and lets go, or ends without
//       letting go, as a killed holder does, when asked to. A failure prints "failed TEXT".
//   platform_probe lock-swapped ITEM FROM
//       The same as lock with nothing asked, but the moment the lock opens its record (a seccomp
//       listener holds each openat), after it has looked at what stood there, the item at FROM is
//       renamed over the record, as another account that may change the folder can. Prints
//       "intruder: swapped" or "intruder: ERRNO" (or "intruder: never" when the record was
//       never opened) after the lock's lines.
//   platform_probe version BUNDLE refuse|read-through
//       bundleVersion of BUNDLE with LinkAtPath::kRefuse or kReadThrough; prints "version: V",
//       "none", or "failed ERRNO TEXT".
// Exit status 0 when everything asked succeeded, 1 when something failed, 2 for bad arguments,
// 3 when the seccomp filter cannot be put in place.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/bundle.h"
#include "platform/file_manager.h"
#include "platform/item_lock.h"
#include "platform/linux/sysroot_linux.h"

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "platform_probe knows the seccomp architecture of x86-64 and AArch64 only"
#endif

/// Makes renameat2 with RENAME_NOREPLACE fail with EINVAL for this process; with `hold`, a
/// plain rename waits for the listener whose descriptor this returns. -1 when refused.
int refuseRenameNoReplace(bool hold) {
  const unsigned plain = hold ? SECCOMP_RET_USER_NOTIF : SECCOMP_RET_ALLOW;
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __NR_renameat
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, plain),
#endif
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // The flags' low half (both architectures are little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 4 * sizeof(__u64)),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_NOREPLACE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, plain),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  const long listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                  hold ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0, &filter);
  if (listener < 0) return -1;
  // The filter is in force only if the kernel now refuses what it refuses.
  if (::syscall(SYS_renameat2, AT_FDCWD, "/nonexistent-probe-a", AT_FDCWD, "/nonexistent-probe-b",
                RENAME_NOREPLACE) == 0 ||
      errno != EINVAL) {
    return -1;
  }
  return hold ? static_cast<int>(listener) : 0;
}

int printResult(const platform::Result<>& done) {
  if (done) {
    std::printf("ok\n");
    return 0;
  }
  std::printf("failed %d %s\n", done.error().code().value(),
              done.error().localizedDescription().c_str());
  return 1;
}

int move(const std::string& from, const std::string& to, bool intruded) {
  const int listener = refuseRenameNoReplace(intruded);
  if (listener < 0) {
    std::printf("no seccomp filter: %s\n", std::strerror(errno));
    return 3;
  }
  if (!intruded) return printResult(platform::FileManager().moveItem(from, to));

  int done[2];
  if (::pipe2(done, O_CLOEXEC) != 0) return 1;
  std::string intruder = "never held";
  std::thread watcher([&] {
    pollfd fds[2] = {{listener, POLLIN, 0}, {done[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || !(fds[0].revents & POLLIN)) return;
    seccomp_notif held{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &held) != 0) return;
    // Someone else makes an empty folder at the target while the move waits at its rename.
    const std::string host = platform::linux_host::sysroot::toHost(to);
    intruder = ::mkdir(host.c_str(), 0755) == 0 ? "made" : std::to_string(errno);
    seccomp_notif_resp goOn{};
    goOn.id = held.id;
    goOn.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &goOn);
  });
  const auto moved = platform::FileManager().moveItem(from, to);
  (void)::write(done[1], "x", 1);
  watcher.join();
  std::printf("intruder: %s\n", intruder.c_str());
  return printResult(moved);
}

/// Holds each openat of this process (and of the threads it starts after) for the listener
/// whose descriptor this returns; -1 when refused.
int holdOpens() {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  const long listener =
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter);
  return listener < 0 ? -1 : static_cast<int>(listener);
}

int lock(const std::vector<std::string>& args);

int lockSwapped(const std::vector<std::string>& args) {
  // Worked out before the filter: nothing the listener's thread does may open a file, as it
  // would wait for itself.
  const std::string recordName = "." + args[0].substr(args[0].rfind('/') + 1) + ".record";
  const std::string from = platform::linux_host::sysroot::toHost(args[1]);
  const std::string record =
      platform::linux_host::sysroot::toHost(args[0].substr(0, args[0].rfind('/') + 1) + recordName);
  int done[2];
  if (::pipe2(done, O_CLOEXEC) != 0) return 1;
  const int listener = holdOpens();
  if (listener < 0) {
    std::printf("no seccomp filter: %s\n", std::strerror(errno));
    return 3;
  }
  std::string intruder = "never";
  std::thread watcher([&] {
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {done[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) <= 0 || !(fds[0].revents & POLLIN)) return;
      seccomp_notif held{};
      if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &held) != 0) return;
      // The path is in this process, whose thread waits for the answer.
      const auto* path = reinterpret_cast<const char*>(held.data.args[1]);
      if (intruder == "never" && recordName == path) {
        intruder = ::rename(from.c_str(), record.c_str()) == 0 ? "swapped" : std::to_string(errno);
      }
      seccomp_notif_resp goOn{};
      goOn.id = held.id;
      goOn.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &goOn);
    }
  });
  const int status = lock({args[0]});
  (void)::write(done[1], "x", 1);
  watcher.join();
  std::printf("intruder: %s\n", intruder.c_str());
  return status;
}

int lock(const std::vector<std::string>& args) {
  auto lock = platform::ItemLock::acquire(args[0]);
  if (!lock) {
    std::printf("failed %s\n", lock.error().localizedDescription().c_str());
    return 1;
  }
  std::printf("previous:%s\n", lock.value().previousRecord().c_str());
  if (!lock.value().distrustedRecord().empty()) std::printf("distrusted\n");
  int status = 0;
  bool killed = false;
  for (size_t i = 1; i < args.size(); ++i) {
    platform::Result<> done;
    const char* said = "";
    if (args[i] == "record" && i + 1 < args.size()) {
      done = lock.value().setRecord(args[++i]);
      said = "recorded";
    } else if (args[i] == "clear") {
      done = lock.value().clearRecord();
      said = "cleared";
    } else if (args[i] == "killed") {
      killed = true;
      continue;
    } else {
      return 2;
    }
    if (done) {
      std::printf("%s\n", said);
    } else {
      std::printf("failed %s\n", done.error().localizedDescription().c_str());
      status = 1;
    }
  }
  if (std::fflush(stdout) != 0) status = 1;
  if (killed) ::_exit(status);  // the lock goes with the process; its traces stay
  return status;
}

int version(const std::string& bundle, const std::string& link) {
  if (link != "refuse" && link != "read-through") return 2;
  const auto read =
      platform::bundleVersion(bundle, link == "refuse" ? platform::LinkAtPath::kRefuse
                                                       : platform::LinkAtPath::kReadThrough);
  if (!read) {
    std::printf("failed %d %s\n", read.error().code().value(),
                read.error().localizedDescription().c_str());
    return 1;
  }
  if (read.value()) {
    std::printf("version: %s\n", read.value()->c_str());
  } else {
    std::printf("none\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--umask") {
    ::umask(static_cast<mode_t>(std::strtol(args[1].c_str(), nullptr, 8)));
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() == 3 && (args[0] == "move" || args[0] == "move-intruded")) {
    return move(args[1], args[2], args[0] == "move-intruded");
  }
  if (args.size() == 3 && args[0] == "plain-move") {
    return printResult(platform::FileManager().moveItem(args[1], args[2]));
  }
  if (args.size() == 3 && args[0] == "write") {
    return printResult(platform::FileManager().writeData(
        args[2], platform::FileURL::fromPath(args[1]), platform::WriteMode::kCreateOrFail));
  }
  if (args.size() >= 2 && args[0] == "lock") return lock({args.begin() + 1, args.end()});
  if (args.size() == 3 && args[0] == "lock-swapped")
    return lockSwapped({args.begin() + 1, args.end()});
  if (args.size() == 3 && args[0] == "version") return version(args[1], args[2]);
  (void)std::fprintf(stderr, "usage: see the top of platform_probe.cpp\n");
  return 2;
}
