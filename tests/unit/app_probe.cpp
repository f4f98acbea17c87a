// An application executable for the openApplication tests. It records what it was started
// with in the host file "$PROBE_RECORD_DIR/<its pid>" (written whole, then renamed into place)
// as NUL-terminated fields, in pairs of a key and a value:
//   arg <argument>       once per argument, argument 0 first
//   fd0/fd1/fd2 <target> what its standard input, output and error are (readlink)
//   fd0-readable <0|1>   whether standard input was opened for reading
//   open-fds <list>      every descriptor open at start, comma-separated
//   pid <n>, sid <n>     its process id and its session id
//   env <value>          the value of UNIT_ENV_MARK, or "<unset>"
//   sigign/sigblk <hex>  its ignored and blocked signals, from /proc/self/status
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "linux/process_status.h"

namespace {

std::string record;

void field(std::string_view key, std::string_view value) {
  record.append(key);
  record += '\0';
  record.append(value);
  record += '\0';
}

std::string linkTarget(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string("<none>") : std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  // Taken first, before this program opens anything of its own.
  const std::string descriptors = testsupport::openDescriptors();
  for (int i = 0; i < argc; ++i) field("arg", argv[i]);
  for (int fd = 0; fd <= 2; ++fd)
    field("fd" + std::to_string(fd), linkTarget("/proc/self/fd/" + std::to_string(fd)));
  const int mode = ::fcntl(0, F_GETFL);
  field("fd0-readable", mode >= 0 && (mode & O_ACCMODE) != O_WRONLY ? "1" : "0");
  field("open-fds", descriptors);
  field("pid", std::to_string(::getpid()));
  field("sid", std::to_string(::getsid(0)));
  const char* mark = std::getenv("UNIT_ENV_MARK");
  field("env", mark ? mark : "<unset>");
  field("sigign", testsupport::processStatusField("SigIgn"));
  field("sigblk", testsupport::processStatusField("SigBlk"));

  const char* dir = std::getenv("PROBE_RECORD_DIR");
  if (!dir) return 2;
  const std::string path = std::string(dir) + "/" + std::to_string(::getpid());
  const std::string partial = path + ".partial";
  FILE* out = std::fopen(partial.c_str(), "wb");
  if (!out) return 3;
  const bool written = std::fwrite(record.data(), 1, record.size(), out) == record.size();
  if (std::fclose(out) != 0 || !written) return 4;
  return std::rename(partial.c_str(), path.c_str()) == 0 ? 0 : 5;
}
