// The names of the shared test support that the tests of the disk image tool use unqualified:
// temporary folders, runs of the tool, files, tree snapshots and hand-written images.
#pragma once

#include <filesystem>

#include "archive_writer.h"
#include "files.h"
#include "process.h"
#include "temp_dir.h"
#include "tree_snapshot.h"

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
using testsupport::snapshot;
using testsupport::SnapshotOptions;
using testsupport::symlinkEntry;
using testsupport::TempDir;
using testsupport::writeArchive;
using testsupport::writeFile;
using testsupport::writeImage;

}  // namespace hdiutil_test
