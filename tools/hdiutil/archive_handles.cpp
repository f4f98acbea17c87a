// What libarchive's errors mean to the disk image tool.
#include "archive_handles.h"

#include <cerrno>

namespace hdiutil {

std::string archiveText(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown libarchive error";
}

std::error_code archiveCode(archive* a, std::error_code fallback) {
  const int e = archive_errno(a);
  return (e > 0 && e != EILSEQ && e != EINVAL) ? std::error_code(e, std::system_category())
                                               : fallback;
}

}  // namespace hdiutil
