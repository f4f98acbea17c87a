// What a copy hashed of the files it wrote, so that the signature check of that copy need not
// read them again. Private to the Linux platform layer.
//
// A digest stands for the staged file as it was when the copy finished with it, and is only
// taken for one that has not changed since: the same file (device and inode) with the same
// change time, which every write, truncation, change of mode, owner, times or attributes moves
// on. A file changed afterwards is read again, as a file no copy made is.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>

#include "platform/linux/signing_key_openssl.h"

namespace platform::linux_host {

/// Forgets every file remembered: a new copy begins, and only the latest one is kept.
void forgetCopiedFiles();

/// Remembers that the regular file whose status, fetched after its last change, is `st` holds
/// the bytes whose digest is `digest`. Safe from several threads at once.
void rememberCopiedFile(const struct stat& st, const Sha256Digest& digest);

/// The digest remembered for the file whose status is `st`, if it has not changed since it was
/// remembered; nothing otherwise. Safe from several threads at once.
std::optional<Sha256Digest> copiedFileDigest(const struct stat& st);

}  // namespace platform::linux_host
