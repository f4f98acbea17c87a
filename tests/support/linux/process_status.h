// What /proc says of the running process, for the helper programs the tests start: header
// only, so that they need nothing else of the test support.
#pragma once

#include <dirent.h>

#include <charconv>
#include <cstdio>
#include <string>

namespace testsupport {

/// The value of the "Name:" line of /proc/self/status (e.g. "SigIgn"), or "<none>".
inline std::string processStatusField(const std::string& name) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return "<none>";
  char line[512];
  std::string value = "<none>";
  while (std::fgets(line, sizeof line, status)) {
    const std::string text = line;
    if (text.rfind(name + ":", 0) == 0)
      value = text.substr(text.find_first_not_of(" \t", name.size() + 1));
  }
  (void)std::fclose(status);
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

/// The descriptors this process has open, in /proc/self/fd's order, as "0,1,2"; "<unknown>"
/// when that cannot be read.
inline std::string openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return "<unknown>";
  const int own = ::dirfd(dir);
  std::string list;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    int fd = -1;
    const char* end = name.data() + name.size();
    if (std::from_chars(name.data(), end, fd).ptr != end || fd == own) continue;
    if (!list.empty()) list += ',';
    list += name;
  }
  ::closedir(dir);
  return list;
}

}  // namespace testsupport
