// Owning handles of libarchive's objects, and what its errors mean to the disk image tool.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>
#include <system_error>

namespace hdiutil {

struct ReadArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
struct ResolverFree {
  void operator()(archive_entry_linkresolver* r) const { archive_entry_linkresolver_free(r); }
};
using ReadArchive = std::unique_ptr<archive, ReadArchiveFree>;
using WriteArchive = std::unique_ptr<archive, WriteArchiveFree>;
using Entry = std::unique_ptr<archive_entry, EntryFree>;
using LinkResolver = std::unique_ptr<archive_entry_linkresolver, ResolverFree>;

/// libarchive's text for the last error of `a`.
std::string archiveText(archive* a);

/// libarchive's errno when it is an OS error, else `fallback`. libarchive reports a bad
/// format as EILSEQ (its ARCHIVE_ERRNO_FILE_FORMAT here), misuse as EINVAL, other failures of
/// its own as -1.
std::error_code archiveCode(archive* a, std::error_code fallback);

}  // namespace hdiutil
