// Small files written whole on a Linux host.
#include "platform/linux/atomic_file_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/open_flags_linux.h"
#include "platform/linux/tree_sync_linux.h"
#include "platform/posix/file_descriptor.h"

namespace platform::linux_host {

int writeFileAtomically(int folder, const std::string& name, const std::string& temporary,
                        std::string_view bytes, mode_t mode, bool* renamed) {
  if (renamed) *renamed = false;
  const char* temp = temporary.c_str();
  // What a write cut short left is this writer's to replace.
  if (::unlinkat(folder, temp, 0) != 0 && errno != ENOENT) return errno;
  posix::ScopedFd file(::openat(folder, temp, kCreateFile, mode));
  if (!file.valid()) return errno;
  int err = ::fchmod(file.get(), mode) == 0 ? 0 : errno;
  if (err == 0) err = posix::writeAll(file.get(), bytes);
  if (err == 0 && ::fsync(file.get()) != 0) err = errno;
  if (err == 0) err = file.close();
  if (err == 0 && ::renameat(folder, temp, folder, name.c_str()) != 0) err = errno;
  if (err != 0) {
    (void)::unlinkat(folder, temp, 0);
    return err;
  }
  if (renamed) *renamed = true;
  // The rename is on the disk once the folder is.
  return synchronizeFolder(folder);
}

}  // namespace platform::linux_host
