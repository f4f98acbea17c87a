// The demo application that the updater replaces and relaunches. It records the arguments it
// was started with, one per line, so that a person or a test can see what it received.
//
// The record goes to the host file named by DEMO_APP_RECORD, else to
// "$UPDATER_SYSROOT/tmp/OrbisaMessenger.arguments". It is written whole and then renamed into
// place, so a reader never sees half of it. With DEMO_APP_STAY=N it then stays running for N
// seconds, like an application the user has not quit yet. With DEMO_APP_STATE set, it first
// writes to that host file how it was started: "SigIgn=<hex> SigBlk=<hex> stdin=<fd 0>".
// With DEMO_APP_STARTED set, the very first thing it does is to append to that host file
// "<pid> <seconds>", the moment it started on CLOCK_MONOTONIC, which other processes share
// (the benchmark's time to relaunch ends there).
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

/// The value of the "Name:" line of /proc/self/status.
std::string statusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  return "<none>";
}

void recordState(const char* file) {
  std::error_code ec;
  const auto input = std::filesystem::read_symlink("/proc/self/fd/0", ec);
  std::ofstream out(file, std::ios::app);
  out << "SigIgn=" << statusField("SigIgn") << " SigBlk=" << statusField("SigBlk")
      << " stdin=" << input.string() << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* started = std::getenv("DEMO_APP_STARTED"); started && *started) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    FILE* out = std::fopen(started, "a");
    const bool written = out && std::fprintf(out, "%ld %lld.%09ld\n", static_cast<long>(::getpid()),
                                             static_cast<long long>(now.tv_sec), now.tv_nsec) > 0;
    if ((out && std::fclose(out) != 0) || !written) {
      std::cerr << "OrbisaMessenger: cannot write " << started << '\n';
      return 1;
    }
  }
  namespace fs = std::filesystem;
  if (const char* state = std::getenv("DEMO_APP_STATE"); state && *state) recordState(state);
  fs::path record;
  std::error_code ec;
  if (const char* named = std::getenv("DEMO_APP_RECORD"); named && *named) {
    record = named;  // its folder must exist: one that is gone is not made again
  } else {
    const char* root = std::getenv("UPDATER_SYSROOT");
    record = fs::path(root && *root ? root : "/") / "tmp" / "OrbisaMessenger.arguments";
    fs::create_directories(record.parent_path(), ec);
  }
  const fs::path partial = record.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
    if (!out.flush()) {
      std::cerr << "OrbisaMessenger: cannot write " << partial << '\n';
      return 1;
    }
  }
  fs::rename(partial, record, ec);
  if (ec) {
    std::cerr << "OrbisaMessenger: cannot write " << record << ": " << ec.message() << '\n';
    return 1;
  }
  if (const char* stay = std::getenv("DEMO_APP_STAY"); stay && *stay) {
    int seconds = 0;
    const char* end = stay + std::strlen(stay);
    if (std::from_chars(stay, end, seconds).ptr != end) {
      std::cerr << "OrbisaMessenger: DEMO_APP_STAY is not a number of seconds\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
  return 0;
}
