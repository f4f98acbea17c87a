// Starting a program with posix_spawn, never a shell: the one runner of the product, the tests
// and the benchmark. POSIX, but for what the platform's own file (spawn_linux.cpp) gives.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace platform::posix {

/// The first failure of a series of setup calls: 0 until one returns an errno value.
class FirstError {
 public:
  void check(int rc) {
    if (value_ == 0) value_ = rc;
  }
  int value() const { return value_; }

 private:
  int value_ = 0;
};

/// A posix_spawn_file_actions_t, destroyed with the object. Each call adds one action; the
/// first that fails is kept, and error() gives it: a child set up by halves is never started.
class SpawnFileActions {
 public:
  SpawnFileActions();
  ~SpawnFileActions();
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  void open(int fd, const std::string& path, int flags, mode_t mode);
  void duplicate(int from, int to);
  /// The child starts in `folder`. Implemented per platform.
  void changeFolder(const std::string& folder);
  /// Every descriptor from `lowest` up is closed in the child. Implemented per platform.
  void closeFrom(int lowest);

  /// 0, or the errno value of the first call that failed (posix_spawn_file_actions_init's
  /// included).
  int error() const { return error_.value(); }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  void check(int rc) { error_.check(rc); }

  posix_spawn_file_actions_t actions_;
  bool made_ = false;
  FirstError error_;
};

/// A posix_spawnattr_t, destroyed with the object; failures kept as SpawnFileActions keeps them.
class SpawnAttributes {
 public:
  SpawnAttributes();
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  /// Adds POSIX_SPAWN_* `flags` to those set so far.
  void addFlags(short flags);
  /// The child leads a process group of its own.
  void ownProcessGroup();
  /// The child starts as a freshly started program does, whatever the caller ignores or
  /// blocks: every signal at its default disposition, none blocked.
  void pristineSignals();

  int error() const { return error_.value(); }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  void check(int rc) { error_.check(rc); }

  posix_spawnattr_t attributes_;
  bool made_ = false;
  short flags_ = 0;
  FirstError error_;
};

/// Every signal there is, the C library's own internal ones included (which sigfillset leaves
/// out, and which a spawn would otherwise leave ignored in the child). Implemented per platform.
void fillWithEverySignal(sigset_t& set);

/// Where one standard stream of a child goes.
struct ChildStream {
  enum class Kind {
    kNull,        ///< the null device
    kDescriptor,  ///< `fd` of the caller
    kFile,        ///< `path`, created or emptied (mode 0644)
  };
  Kind kind = Kind::kNull;
  int fd = -1;
  std::string path;

  static ChildStream null() { return {}; }
  static ChildStream descriptor(int fd) { return {Kind::kDescriptor, fd, {}}; }
  static ChildStream file(std::string path) { return {Kind::kFile, -1, std::move(path)}; }
};

/// What a child starts with: where its standard streams go, which of the caller's descriptors
/// it gets besides, its process group or session, its signals, environment and folder.
struct SpawnOptions {
  ChildStream input, output, error;  ///< all three on the null device unless said otherwise
  /// Descriptors of the caller passed on: each `first` becomes `second` in the child, the
  /// seconds numbered 3, 4, … in order. Every other descriptor is closed in the child, so that
  /// nothing the caller holds (a pipe its own parent reads to its end) outlives it there.
  std::vector<std::pair<int, int>> passed;
  enum class Group {
    kCallers,     ///< the caller's process group
    kOwnGroup,    ///< a process group of its own, killed as one
    kOwnSession,  ///< a session of its own, as a program started from the desktop
  };
  Group group = Group::kCallers;
  /// Every signal at its default, none blocked (SpawnAttributes::pristineSignals); otherwise
  /// what posix_spawn leaves: the caller's mask, and what it ignores ignored.
  bool pristineSignals = false;
  /// "NAME=value" strings; the caller's environment when null.
  const std::vector<std::string>* environment = nullptr;
  std::string workingFolder;  ///< the caller's when empty
};

/// Starts the program at `file` with `argv` (argument 0 first) as `options` say, and sets
/// `pid`. Returns 0, or the errno value of what failed: a file action, an attribute or
/// posix_spawn itself (EINVAL for passed descriptors not numbered 3, 4, … or that overlap).
[[nodiscard]] int spawnProcess(const std::string& file, const std::vector<std::string>& argv,
                               const SpawnOptions& options, pid_t& pid);

}  // namespace platform::posix
