// Helpers for the tests of the disk image tool: describing folder trees. Temporary folders,
// runs of the tool, files and hand-written images come from the shared test support.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "files.h"
#include "process.h"
#include "temp_dir.h"

namespace hdiutil_test {

namespace fs = std::filesystem;

using testsupport::ArchiveEntry;
using testsupport::fileEntry;
using testsupport::folderEntry;
using testsupport::hardlinkEntry;
using testsupport::imageEntries;
using testsupport::ImageFraming;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::symlinkEntry;
using testsupport::TempDir;
using testsupport::writeArchive;
using testsupport::writeFile;
using testsupport::writeImage;

/// How a snapshot describes each file.
struct SnapshotOptions {
  bool folderTimes = true;  ///< Folder times change when anything is added; leave them out.
  bool linkCounts = false;  ///< Catches a hard link made to a file.
};

/// Each path below `root` (relative, sorted) with its type, mode, time, size and content,
/// without following links. Paths in `skipped` (relative) and all below them are left out.
std::map<std::string, std::string> snapshot(const fs::path& root, SnapshotOptions options = {},
                                            const std::vector<std::string>& skipped = {});

}  // namespace hdiutil_test
