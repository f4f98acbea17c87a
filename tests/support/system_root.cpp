// A throwaway system root for running the built updater for real.
#include "system_root.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : env) all[key] = value;
  std::vector<std::string> out;
  for (const auto& [key, value] : all) out.push_back(key + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            posix_spawn_file_actions_t* actions) {
  auto args = argv;
  auto envStrings = mergedEnvironment(env);
  auto argp = pointers(args);
  auto envp = pointers(envStrings);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0].c_str(), actions, nullptr, argp.data(), envp.data());
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

std::string plist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleExecutable</key>\n\t<string>OrbisaMessenger</string>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>com.orbisa.messenger</string>\n"
         "\t<key>CFBundleName</key>\n\t<string>OrbisaMessenger</string>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>" + version + "</string>\n"
         "</dict>\n</plist>\n";
}

}  // namespace

RunResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               std::chrono::seconds limit) {
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  const auto start = Clock::now();
  const pid_t pid = spawn(argv, env, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);

  RunResult run;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  const auto deadline = start + limit;
  char buffer[65536];
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      run.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  // The outputs can end before the process does; the deadline still holds.
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (Clock::now() > deadline) {
      run.timedOut = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  run.signaled = WIFSIGNALED(status);
  run.status = run.signaled ? WTERMSIG(status) : WEXITSTATUS(status);
  return run;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_ = spawn(argv, env, &actions);
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!reaped_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

SystemRoot::SystemRoot() {
  std::string pattern = (fs::temp_directory_path() / "updater-root-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = fs::canonical(pattern);
  fs::create_directories(host(kBase));
  fs::copy(UPDATER_BUNDLE_DIR, host(std::string(kBase) + "/Updater.app"),
           fs::copy_options::recursive);
  fs::create_directories(host("/usr/bin"));
  fs::copy_file(HDIUTIL_PATH, host("/usr/bin/hdiutil"));
}

SystemRoot::~SystemRoot() {
  // A relaunched application may still be writing its record here: try again after it.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::error_code ec;
    fs::remove_all(root_, ec);
    if (!ec && !fs::exists(root_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

fs::path SystemRoot::host(const std::string& rootPath) const {
  return root_ / fs::path(rootPath).relative_path();
}

void SystemRoot::writeDemoBundle(const fs::path& bundle, const std::string& version,
                                 int extraFiles, size_t extraSize) const {
  fs::create_directories(bundle / "Contents/MacOS");
  fs::copy_file(DEMO_APP_PATH, bundle / "Contents/MacOS/OrbisaMessenger",
                fs::copy_options::overwrite_existing);
  writeFile(bundle / "Contents/Info.plist", plist(version));
  writeFile(bundle / "Contents/Resources/version.txt", version + "\n");
  fs::create_symlink("Resources/version.txt", bundle / "Contents/current-version");
  for (int i = 0; i < extraFiles; ++i) {
    const std::string name = "Contents/Resources/data/" + std::to_string(i % 16) + "/file-" +
                             std::to_string(i) + ".bin";
    writeFile(bundle / name, std::string(extraSize, static_cast<char>('a' + i % 26)) + version);
  }
}

void SystemRoot::installApp(const std::string& version, int extraFiles, size_t extraSize) const {
  writeDemoBundle(host(kAppPath), version, extraFiles, extraSize);
}

std::optional<std::string> SystemRoot::versionAt(const std::string& rootPath) const {
  auto text = readFile(host(rootPath) / "Contents/Resources/version.txt");
  if (text && !text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

void SystemRoot::makeImageOf(const fs::path& source, const std::string& imageName,
                             const std::string& volumeName) const {
  fs::create_directories(host(kDownload));
  const auto made = runProcess({HDIUTIL_PATH, "create", "-srcfolder", source.string(), "-volname",
                                volumeName, (host(kDownload) / imageName).string()},
                               {{"UPDATER_SYSROOT", "/"}});
  if (made.status != 0 || made.signaled) {
    throw std::runtime_error("hdiutil create failed: " + made.err);
  }
}

void SystemRoot::makeUpdateImage(const std::string& imageName, const std::string& volumeName,
                                 const std::string& version, int extraFiles,
                                 size_t extraSize) const {
  const fs::path staging = root_ / "image-source";
  fs::remove_all(staging);
  writeDemoBundle(staging / "OrbisaMessenger.app", version, extraFiles, extraSize);
  makeImageOf(staging, imageName, volumeName);
  fs::remove_all(staging);
}

std::map<std::string, std::string> SystemRoot::environment() const {
  return {{"UPDATER_SYSROOT", root_.string()},
          {"DEMO_APP_RECORD", (root_ / "relaunch.arguments").string()}};
}

fs::path SystemRoot::updaterExecutable() const {
  return host(std::string(kBase) + "/Updater.app/Contents/MacOS/Updater");
}

RunResult SystemRoot::runUpdater(const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& extraEnv,
                           std::chrono::seconds limit) const {
  std::vector<std::string> argv{updaterExecutable().string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto env = environment();
  for (const auto& [key, value] : extraEnv) env[key] = value;
  return runProcess(argv, env, limit);
}

std::unique_ptr<Child> SystemRoot::startInstalledApp(int seconds) const {
  auto env = environment();
  env["DEMO_APP_STAY"] = std::to_string(seconds);
  env["DEMO_APP_RECORD"] = (root_ / "running-app.arguments").string();
  auto child = std::make_unique<Child>(
      std::vector<std::string>{(host(kAppPath) / "Contents/MacOS/OrbisaMessenger").string()}, env);
  // Running once it has recorded its arguments, so a poll cannot miss it.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!fs::exists(root_ / "running-app.arguments") && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return child;
}

std::optional<std::string> SystemRoot::log() const { return readFile(host(kBase) / "Log.txt"); }

std::optional<std::vector<std::string>> SystemRoot::relaunchArguments(
    std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  const fs::path record = root_ / "relaunch.arguments";
  while (Clock::now() < deadline) {
    if (auto text = readFile(record)) return lines(*text);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::vector<std::string> SystemRoot::applicationsEntries() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(host("/Applications"))) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testsupport
