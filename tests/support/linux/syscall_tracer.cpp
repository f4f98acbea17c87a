// A program run under a tracer of our own that sees its threads' file-changing calls.
#include "syscall_tracer.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "files.h"
#include "platform/posix/file_descriptor.h"
#include "temp_dir.h"

namespace testsupport {
namespace {

using platform::posix::ScopedFd;

/// Where a call's paths are among its arguments.
enum class Operands {
  kAt01,       ///< (dirfd, path, ...)
  kAt01And23,  ///< (dirfd, path, dirfd, path, ...)
  kAt12,       ///< (target, dirfd, path): symlinkat
  kPath0,      ///< (path, ...)
  kPath0And1,  ///< (path, path)
  kPath1,      ///< (target, path): symlink
  kFd0,        ///< (fd, ...)
  kNone,
};

/// Which opens count: those that create or cut a file short.
enum class OpenFlags { kNotAnOpen, kArg1, kArg2, kHowAtArg2, kAlways };

struct Watched {
  long nr;
  const char* name;
  Operands operands;
  OpenFlags open = OpenFlags::kNotAnOpen;
  unsigned long request = 0;  ///< an ioctl: the one request that counts
};

const std::vector<Watched>& watched() {
  static const std::vector<Watched> calls = {
      {SYS_renameat2, "renameat2", Operands::kAt01And23},
      {SYS_renameat, "renameat", Operands::kAt01And23},
      {SYS_unlinkat, "unlinkat", Operands::kAt01},
      {SYS_mkdirat, "mkdirat", Operands::kAt01},
      {SYS_symlinkat, "symlinkat", Operands::kAt12},
      {SYS_linkat, "linkat", Operands::kAt01And23},
      {SYS_fsync, "fsync", Operands::kFd0},
      {SYS_fdatasync, "fdatasync", Operands::kFd0},
      {SYS_syncfs, "syncfs", Operands::kFd0},
      {SYS_sync, "sync", Operands::kNone},
      {SYS_ftruncate, "ftruncate", Operands::kFd0},
      {SYS_truncate, "truncate", Operands::kPath0},
      {SYS_pwrite64, "pwrite64", Operands::kFd0},
      {SYS_openat, "openat", Operands::kAt01, OpenFlags::kArg2},
      {SYS_openat2, "openat2", Operands::kAt01, OpenFlags::kHowAtArg2},
      // A clone gives a file its data as a write would.
      {SYS_ioctl, "ioctl(FICLONE)", Operands::kFd0, OpenFlags::kNotAnOpen, FICLONE},
#ifdef SYS_rename
      {SYS_rename, "rename", Operands::kPath0And1},
      {SYS_unlink, "unlink", Operands::kPath0},
      {SYS_rmdir, "rmdir", Operands::kPath0},
      {SYS_mkdir, "mkdir", Operands::kPath0},
      {SYS_symlink, "symlink", Operands::kPath1},
      {SYS_link, "link", Operands::kPath0And1},
      {SYS_open, "open", Operands::kPath0, OpenFlags::kArg1},
      {SYS_creat, "creat", Operands::kPath0, OpenFlags::kAlways},
#endif
  };
  return calls;
}

/// The calls other than file-changing ones that a test may stop at.
long otherCallNumber(const std::string& name) {
  static const std::vector<std::pair<std::string, long>> calls = {
      {"nanosleep", SYS_nanosleep},
      {"clock_nanosleep", SYS_clock_nanosleep},
      {"ppoll", SYS_ppoll},
#ifdef SYS_poll
      {"poll", SYS_poll},
#endif
  };
  for (const auto& [known, nr] : calls) {
    if (known == name) return nr;
  }
  throw std::invalid_argument("the tracer cannot stop at " + name);
}

/// Reads `size` bytes at `address` of `thread`; fewer when the memory ends.
size_t readMemory(pid_t thread, uint64_t address, void* into, size_t size) {
  iovec local{into, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  const ssize_t n = ::process_vm_readv(thread, &local, 1, &remote, 1, 0);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

/// The NUL-terminated string at `address` of `thread`, read a page at most at a time so that
/// the end of its mapping does not stop the read.
std::string readString(pid_t thread, uint64_t address) {
  std::string text;
  constexpr size_t kPage = 4096;
  while (text.size() < 2 * kPage) {
    char buffer[kPage];
    const size_t want = kPage - (address % kPage);
    const size_t got = readMemory(thread, address, buffer, want);
    if (got == 0) break;
    const char* end = static_cast<const char*>(std::memchr(buffer, '\0', got));
    text.append(buffer, end ? static_cast<size_t>(end - buffer) : got);
    if (end) break;
    address += got;
  }
  return text;
}

fs::path readLink(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec);
}

/// What `fd` of `thread` is open on; its working folder for AT_FDCWD.
fs::path descriptorPath(pid_t thread, int fd) {
  if (fd == AT_FDCWD) return readLink("/proc/" + std::to_string(thread) + "/cwd");
  return readLink("/proc/" + std::to_string(thread) + "/fd/" + std::to_string(fd));
}

fs::path pathAt(pid_t thread, uint64_t dirfd, uint64_t address) {
  const std::string name = readString(thread, address);
  if (!name.empty() && name[0] == '/') return name;
  const fs::path folder = descriptorPath(thread, static_cast<int>(dirfd));
  return name.empty() ? folder : folder / name;
}

/// What the descriptors of the `count` pollfd entries at `address` of `thread` are open on.
std::vector<fs::path> polledPaths(pid_t thread, uint64_t address, uint64_t count) {
  constexpr uint64_t kMost = 64;
  std::vector<pollfd> fds(std::min(count, kMost));
  const size_t got = readMemory(thread, address, fds.data(), fds.size() * sizeof(pollfd));
  fds.resize(got / sizeof(pollfd));
  std::vector<fs::path> paths;
  for (const auto& fd : fds) {
    if (fd.fd >= 0) paths.push_back(descriptorPath(thread, fd.fd));
  }
  return paths;
}

/// The longest a sleep or poll that `thread` is entering asked to wait (see FileCall::timeout).
std::optional<std::chrono::nanoseconds> pauseTimeout(pid_t thread, const std::string& name,
                                                     const __ptrace_syscall_info& info) {
  const auto& a = info.entry.args;
  const auto length = [&](uint64_t address) -> std::optional<std::chrono::nanoseconds> {
    timespec ts{};
    if (address == 0 || readMemory(thread, address, &ts, sizeof ts) != sizeof ts) {
      return std::nullopt;
    }
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  if (name == "nanosleep") return length(a[0]);
  if (name == "clock_nanosleep") {
    if ((a[1] & TIMER_ABSTIME) != 0) return std::nullopt;
    return length(a[2]);
  }
  if (name == "ppoll") return length(a[2]);
  if (name == "poll") {
    const auto milliseconds = static_cast<int>(a[2]);
    if (milliseconds < 0) return std::nullopt;
    return std::chrono::milliseconds(milliseconds);
  }
  return std::nullopt;
}

/// The call the thread is entering, when it is one we watch.
std::optional<FileCall> fileCall(pid_t thread, const __ptrace_syscall_info& info) {
  const auto& a = info.entry.args;
  for (const auto& w : watched()) {
    if (static_cast<long>(info.entry.nr) != w.nr) continue;
    if (w.request != 0 && a[1] != w.request) return std::nullopt;
    uint64_t flags = O_CREAT;
    if (w.open == OpenFlags::kArg1) flags = a[1];
    if (w.open == OpenFlags::kArg2) flags = a[2];
    if (w.open == OpenFlags::kHowAtArg2) {
      flags = 0;  // open_how begins with the flags
      readMemory(thread, a[2], &flags, sizeof flags);
    }
    if ((flags & (O_CREAT | O_TRUNC)) == 0) return std::nullopt;
    FileCall call;
    call.thread = thread;
    call.name = w.name;
    switch (w.operands) {
      case Operands::kAt01: call.paths = {pathAt(thread, a[0], a[1])}; break;
      case Operands::kAt01And23:
        call.paths = {pathAt(thread, a[0], a[1]), pathAt(thread, a[2], a[3])};
        break;
      case Operands::kAt12: call.paths = {pathAt(thread, a[1], a[2])}; break;
      case Operands::kPath0: call.paths = {pathAt(thread, AT_FDCWD, a[0])}; break;
      case Operands::kPath0And1:
        call.paths = {pathAt(thread, AT_FDCWD, a[0]), pathAt(thread, AT_FDCWD, a[1])};
        break;
      case Operands::kPath1: call.paths = {pathAt(thread, AT_FDCWD, a[1])}; break;
      case Operands::kFd0: call.paths = {descriptorPath(thread, static_cast<int>(a[0]))}; break;
      case Operands::kNone: break;
    }
    return call;
  }
  return std::nullopt;
}

/// Kills the program when the time is up, unless told first that it is over. Through a pidfd,
/// so that a number used again by another process is never signalled.
class Deadline {
 public:
  Deadline(pid_t pid, std::chrono::seconds limit)
      : pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))), pid_(pid) {
    thread_ = std::thread([this, limit] {
      std::unique_lock<std::mutex> hold(lock_);
      if (done_.wait_for(hold, limit, [this] { return over_; })) return;
      expired_ = true;
      signal(SIGKILL);
    });
  }
  ~Deadline() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      over_ = true;
    }
    done_.notify_all();
    thread_.join();
  }
  void signal(int sig) {
    if (pidfd_.valid()) {
      ::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0);
    } else {
      ::kill(pid_, sig);
    }
  }
  bool expired() {
    std::lock_guard<std::mutex> hold(lock_);
    return expired_;
  }

 private:
  ScopedFd pidfd_;
  pid_t pid_;
  std::mutex lock_;
  std::condition_variable done_;
  bool over_ = false;
  bool expired_ = false;
  std::thread thread_;
};

ScopedFd openOutput(const fs::path& file, int flags) {
  ScopedFd fd(::open(file.empty() ? "/dev/null" : file.c_str(), flags | O_CLOEXEC, 0644));
  if (!fd.valid())
    throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
  return fd;
}

/// What the child tells before it execs, when something fails: a stage and errno.
struct ChildFailure {
  char stage;  ///< 'T' tracing refused, 'E' exec failed
  int error;
};

/// A number as ptrace's variadic arguments take it: a whole pointer's width, not an int's.
void* asArgument(long value) { return reinterpret_cast<void*>(static_cast<intptr_t>(value)); }

[[noreturn]] void failInChild(int pipe, char stage) {
  const ChildFailure failure{stage, errno};
  (void)!::write(pipe, &failure, sizeof failure);
  ::_exit(127);
}

}  // namespace

std::string FileCall::describe(const fs::path& root) const {
  std::string text = name;
  const std::string top = root.string();
  for (const auto& path : paths) {
    const std::string p = path.string();
    const bool inside =
        p.size() > top.size() && p.compare(0, top.size(), top) == 0 && p[top.size()] == '/';
    text += " " + (inside ? p.substr(top.size()) : p);
  }
  return text;
}

TracedRun traceFileCalls(const std::vector<std::string>& argv, const Environment& env,
                         const TraceOptions& options) {
  if (argv.empty()) throw std::invalid_argument("nothing to run");
  std::vector<std::pair<long, std::string>> alsoStopAt;
  for (const auto& name : options.alsoStopAt) alsoStopAt.emplace_back(otherCallNumber(name), name);
  // Everything the child needs is made before the fork: it may only make plain system calls.
  Environment all = environmentWith(env);
  // LeakSanitizer looks for leaks at the end from a tracer of its own, which a traced process
  // cannot have: in a sanitized build it would fail the run instead.
  auto& asan = all["ASAN_OPTIONS"];
  asan += std::string(asan.empty() ? "" : ":") + "detect_leaks=0";
  std::vector<std::string> envStrings = environmentStrings(all);
  auto args = argv;
  auto argp = execPointers(args);
  auto envp = execPointers(envStrings);
  const ScopedFd input = openOutput({}, O_RDONLY);
  const ScopedFd out = openOutput(options.outFile, O_WRONLY | O_CREAT | O_TRUNC);
  const ScopedFd err = openOutput(options.errFile, O_WRONLY | O_CREAT | O_TRUNC);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  ScopedFd report(fds[0]);
  ScopedFd reportWrite(fds[1]);

  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    ::setpgid(0, 0);
    if (::dup2(input.get(), 0) < 0 || ::dup2(out.get(), 1) < 0 || ::dup2(err.get(), 2) < 0) {
      failInChild(reportWrite.get(), 'E');
    }
    // Nothing else the tests hold reaches the program but the report pipe (close-on-exec).
    const auto report = static_cast<unsigned>(reportWrite.get());
    if (report > 3) ::close_range(3, report - 1, 0);
    ::close_range(report + 1, ~0u, 0);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) failInChild(reportWrite.get(), 'T');
    (void)::raise(SIGSTOP);
    ::execve(argp[0], argp.data(), envp.data());
    failInChild(reportWrite.get(), 'E');
  }
  reportWrite.reset();
  const WaitedFor waited(child);
  const auto childFailure = [&]() -> std::optional<ChildFailure> {
    ChildFailure failure{};
    if (::read(report.get(), &failure, sizeof failure) == sizeof failure) return failure;
    return std::nullopt;
  };

  TracedRun run;
  int status = 0;
  if (::waitpid(child, &status, __WALL) != child) throw std::runtime_error("waitpid failed");
  if (!WIFSTOPPED(status)) {
    const auto failure = childFailure();
    if (failure && failure->stage == 'T') {
      run.refused = std::string("ptrace: ") + std::strerror(failure->error);
      return run;
    }
    throw std::runtime_error("cannot start " + argv[0]);
  }
  Deadline deadline(child, options.limit);
  constexpr long kOptions =
      PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (::ptrace(PTRACE_SETOPTIONS, child, nullptr, asArgument(kOptions)) != 0) {
    run.refused = std::string("ptrace options: ") + std::strerror(errno);
  }

  // Threads that have had their first stop; one traced from a clone starts with a SIGSTOP.
  std::set<pid_t> started{child};
  // The calls of `alsoStopAt` that threads have entered and not yet left.
  std::map<pid_t, FileCall> leaving;
  bool killed = false;
  const auto killProgram = [&] {
    killed = true;
    deadline.signal(SIGKILL);  // the whole process; a thread held at a stop never runs on
  };
  if (run.refused) killProgram();
  if (!killed) ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
  pid_t held = -1;  // a thread kept at a call's entry until `released` says so, else -1
  for (;;) {
    const pid_t tid = ::waitpid(-child, &status, held > 0 ? __WALL | WNOHANG : __WALL);
    if (tid == 0) {
      if (killed || options.released()) {
        ::ptrace(PTRACE_SYSCALL, held, nullptr, nullptr);
        held = -1;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      continue;
    }
    if (tid < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (held == tid) held = -1;
      if (tid == child) break;  // the leader is reported last
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    const int sig = WSTOPSIG(status);
    int deliver = 0;
    if (sig == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, asArgument(sizeof info), &info) <= 0) {
        if (!killed) run.refused = std::string("ptrace syscall info: ") + std::strerror(errno);
        killProgram();
      } else if (info.op == PTRACE_SYSCALL_INFO_ENTRY && !killed) {
        if (auto call = fileCall(tid, info)) {
          call->firstThread = tid == child;
          run.calls.push_back(*call);
          if (run.calls.size() == options.killAt) {
            run.killedAtCall = true;
            killProgram();
            continue;  // held at the entry, the call never runs
          }
          if (options.atCall) options.atCall(*call);
          if (held < 0 && options.holdAt && options.holdAt(*call)) {
            held = tid;
            continue;  // resumed once released
          }
        } else if (options.atCall || options.atReturn) {
          for (const auto& [nr, name] : alsoStopAt) {
            if (static_cast<long>(info.entry.nr) != nr) continue;
            FileCall other{tid, name, {}, tid == child, pauseTimeout(tid, name, info)};
            if (name.find("poll") != std::string::npos) {
              other.paths = polledPaths(tid, info.entry.args[0], info.entry.args[1]);
            }
            if (options.atCall) options.atCall(other);
            if (options.atReturn) leaving[tid] = std::move(other);
          }
        }
      } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && !killed) {
        const auto left = leaving.find(tid);
        if (left != leaving.end()) {
          options.atReturn(left->second, static_cast<long>(info.exit.rval));
          leaving.erase(left);
        }
      }
    } else if (sig == SIGTRAP && (status >> 16) != 0) {
      // A clone or exec event: nothing to pass on.
    } else if (sig == SIGSTOP && !started.count(tid)) {
      started.insert(tid);
    } else {
      deliver = sig;
    }
    ::ptrace(PTRACE_SYSCALL, tid, nullptr, asArgument(deliver));
  }
  run.waitStatus = status;
  run.timedOut = deadline.expired();
  if (const auto failure = childFailure(); failure && failure->stage == 'E') {
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failure->error));
  }
  if (run.refused) run.calls.clear();
  return run;
}

PausedRun runHeldAtPauses(const std::vector<std::string>& argv, const Environment& env,
                          const std::function<void(int)>& atPause, std::chrono::seconds limit) {
  const TempDir outputs;
  TraceOptions options;
  options.limit = limit;
  options.outFile = outputs / "out";
  options.errFile = outputs / "err";
  options.alsoStopAt = {"nanosleep", "clock_nanosleep", "poll", "ppoll"};
  // A pause is a sleep, or a wait for processes to end: a poll on process descriptors alone.
  const auto isPause = [](const FileCall& call) {
    if (!call.firstThread) return false;
    if (call.name.find("nanosleep") != std::string::npos) return true;
    return !call.paths.empty() &&
           std::all_of(call.paths.begin(), call.paths.end(),
                       [](const auto& p) { return p.string().find("pidfd") != std::string::npos; });
  };
  int pauses = 0;
  PausedRun paused;
  options.atCall = [&](const FileCall& call) {
    if (!isPause(call)) return;
    paused.pauseTimeouts.push_back(call.timeout);
    atPause(++pauses);
  };
  options.atReturn = [&](const FileCall& call, long result) {
    if (isPause(call)) paused.pauseResults.push_back(result);
  };
  const auto start = std::chrono::steady_clock::now();
  const TracedRun traced = traceFileCalls(argv, env, options);
  paused.refused = traced.refused;
  if (paused.refused) return paused;
  RunResult& run = paused.run;
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  run.timedOut = traced.timedOut;
  run.signaled = WIFSIGNALED(traced.waitStatus);
  run.status = run.signaled ? WTERMSIG(traced.waitStatus) : WEXITSTATUS(traced.waitStatus);
  run.out = readFile(outputs / "out").value_or("");
  run.err = readFile(outputs / "err").value_or("");
  return paused;
}

}  // namespace testsupport
