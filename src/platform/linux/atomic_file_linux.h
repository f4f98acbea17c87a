// The one way a small file that must survive a crash is written on a Linux host: the lock's
// record, a bundle's CodeResources. Private to the Linux platform layer and its tools.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace platform::linux_host {

/// Replaces the file `name` in the open folder `folder` with `bytes`, so that a reader, and
/// what a crash leaves, sees the old file or the new one whole: written under `temporary` in
/// the same folder (whatever is at that name is taken for a leftover of this writer's and
/// removed; a link there is never written through), given the mode `mode` exactly, whatever the
/// umask, flushed, renamed over `name`, and the folder flushed. Returns 0 or the errno value of
/// the step that failed. A failure before the rename leaves nothing at `temporary` and the old
/// file as it was; a failure of the folder's flush (the last step) leaves the new file in place,
/// maybe not yet on the disk. `renamed`, when given, says whether the new file took the name.
int writeFileAtomically(int folder, const std::string& name, const std::string& temporary,
                        std::string_view bytes, mode_t mode, bool* renamed = nullptr);

}  // namespace platform::linux_host
