// Starting a program with posix_spawn, every setup call checked. POSIX.
#include "platform/posix/spawn_posix.h"

#include <fcntl.h>

extern char** environ;

namespace platform::posix {

SpawnFileActions::SpawnFileActions() {
  check(posix_spawn_file_actions_init(&actions_));
  made_ = error_.value() == 0;
}

SpawnFileActions::~SpawnFileActions() {
  if (made_) posix_spawn_file_actions_destroy(&actions_);
}

void SpawnFileActions::open(int fd, const std::string& path, int flags, mode_t mode) {
  if (made_) check(posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), flags, mode));
}

void SpawnFileActions::duplicate(int from, int to) {
  if (made_) check(posix_spawn_file_actions_adddup2(&actions_, from, to));
}

SpawnAttributes::SpawnAttributes() {
  check(posix_spawnattr_init(&attributes_));
  made_ = error_.value() == 0;
}

SpawnAttributes::~SpawnAttributes() {
  if (made_) posix_spawnattr_destroy(&attributes_);
}

void SpawnAttributes::addFlags(short flags) {
  flags_ = static_cast<short>(flags_ | flags);
  if (made_) check(posix_spawnattr_setflags(&attributes_, flags_));
}

void SpawnAttributes::ownProcessGroup() {
  if (made_) check(posix_spawnattr_setpgroup(&attributes_, 0));
  addFlags(POSIX_SPAWN_SETPGROUP);
}

void SpawnAttributes::pristineSignals() {
  sigset_t all;
  fillWithEverySignal(all);
  sigset_t none;
  sigemptyset(&none);
  if (made_) {
    check(posix_spawnattr_setsigdefault(&attributes_, &all));
    check(posix_spawnattr_setsigmask(&attributes_, &none));
  }
  addFlags(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

namespace {

/// Whether every descriptor that is put at a child's number is that number already or above
/// every number set, so that no action overwrites what a later one reads.
bool inOrder(const SpawnOptions& options) {
  const int firstFree = 3 + static_cast<int>(options.passed.size());
  const auto safe = [&](int from, int to) { return from == to || from >= firstFree; };
  const ChildStream* streams[3] = {&options.input, &options.output, &options.error};
  for (int fd = 0; fd < 3; ++fd) {
    if (streams[fd]->kind == ChildStream::Kind::kDescriptor && !safe(streams[fd]->fd, fd)) {
      return false;
    }
  }
  for (size_t i = 0; i < options.passed.size(); ++i) {
    const auto [from, to] = options.passed[i];
    if (to != 3 + static_cast<int>(i) || !safe(from, to)) return false;
  }
  return true;
}

void addStream(SpawnFileActions& actions, int fd, const ChildStream& stream) {
  switch (stream.kind) {
    case ChildStream::Kind::kNull:
      actions.open(fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
      break;
    case ChildStream::Kind::kDescriptor: actions.duplicate(stream.fd, fd); break;
    case ChildStream::Kind::kFile:
      actions.open(fd, stream.path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      break;
  }
}

/// Pointers to `strings` and a null one after them, as an argv or envp.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

int spawnProcess(const std::string& file, const std::vector<std::string>& argv,
                 const SpawnOptions& options, pid_t& pid) {
  if (argv.empty() || !inOrder(options)) return EINVAL;
  SpawnFileActions actions;
  addStream(actions, 0, options.input);
  addStream(actions, 1, options.output);
  addStream(actions, 2, options.error);
  for (const auto& [from, to] : options.passed) actions.duplicate(from, to);
  actions.closeFrom(3 + static_cast<int>(options.passed.size()));
  if (!options.workingFolder.empty()) actions.changeFolder(options.workingFolder);

  SpawnAttributes attributes;
  switch (options.group) {
    case SpawnOptions::Group::kCallers: break;
    case SpawnOptions::Group::kOwnGroup: attributes.ownProcessGroup(); break;
    case SpawnOptions::Group::kOwnSession: attributes.addFlags(POSIX_SPAWN_SETSID); break;
  }
  if (options.pristineSignals) attributes.pristineSignals();
  if (const int error = actions.error() ? actions.error() : attributes.error()) return error;

  std::vector<std::string> args = argv;
  std::vector<char*> argp = pointersTo(args);
  std::vector<std::string> env;
  std::vector<char*> envp;
  if (options.environment) {
    env = *options.environment;
    envp = pointersTo(env);
  }
  return ::posix_spawn(&pid, file.c_str(), actions.get(), attributes.get(), argp.data(),
                       options.environment ? envp.data() : environ);
}

}  // namespace platform::posix
