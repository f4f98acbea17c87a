// A system root for the fault tests that kill the updater or run several at once: an old
// version to install again and again, an image of the new one, manifests of both, and the
// checks of what a killed run and the run after it leave.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linux/mount_namespace.h"
#include "process.h"
#include "system_root.h"
#include "temp_dir.h"
#include "tree_snapshot.h"

namespace faults {

namespace fs = std::filesystem;

/// Where a rig's /Applications lies.
enum class Applications {
  kInTheRoot,   ///< on the file system of the rest of the root
  kCloningXfs,  ///< on an XFS of its own whose files can be clones (reflink), loop-mounted in
                ///< a mount namespace the test process enters; the volumes stay on the root's
};

/// A root with an old version to install again and again, and an image of the new one. Both
/// versions hold the same executable; every other file differs.
class Rig {
 public:
  Rig(int files, size_t fileSize, Applications applications = Applications::kInTheRoot);
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  /// Why the /Applications asked for cannot be had here (the test skips); else nothing.
  std::optional<std::string> refused;

  fs::path pristineOld() const { return root.hostRoot() / "pristine-old"; }
  fs::path app() const { return root.host(testsupport::SystemRoot::kAppPath); }
  fs::path temp() const { return root.host(testsupport::SystemRoot::kTempAppPath); }
  fs::path staging() const {
    return root.host("/Applications") / testsupport::SystemRoot::kStagingName;
  }
  fs::path removing() const {
    return root.host("/Applications") / testsupport::SystemRoot::kRemovingName;
  }
  fs::path lock() const { return root.host("/Applications") / testsupport::SystemRoot::kLockName; }
  fs::path record() const {
    return root.host("/Applications") / testsupport::SystemRoot::kRecordName;
  }
  fs::path newRecord() const {
    return root.host("/Applications") / testsupport::SystemRoot::kNewRecordName;
  }
  /// Where a killed run's outputs go.
  fs::path killedOut() const { return root.hostRoot() / "killed.out"; }
  fs::path killedErr() const { return root.hostRoot() / "killed.err"; }

  /// Back to the state before a run: the old version installed, nothing else of a run left.
  void reset() const;
  /// Everything in the root that a run must leave as it was.
  testsupport::Snapshot outside() const;
  /// The mounted volumes, without the tool's hidden unfinished work (the next attach clears
  /// that).
  std::vector<std::string> volumes() const;
  /// The updater in a process group of its own, so that a kill can take its tool too.
  std::unique_ptr<testsupport::Child> start() const;
  /// Leaves the lock's record as a run killed now would have left it: naming, by identity, the
  /// bundle at tempAppPath and the removal leftover as set aside, the staging leftover as its
  /// staging folder (those of them that are there).
  void recordAsAKilledRun() const;

  testsupport::TempDir images;  ///< the XFS's image: outside the root, gone after it
  testsupport::SystemRoot root;
  testsupport::Snapshot oldManifest;
  testsupport::Snapshot newManifest;

 private:
  std::unique_ptr<testsupport::Mounts> mounts_;  ///< unmounted before the root goes
};

/// Where a kill left the installed application.
struct AfterKill {
  bool appThere = false;
  bool appIsNew = false;
  bool tempThere = false;
  bool staging = false;   ///< a staging item of ours: the new bundle, maybe partial
  bool removing = false;  ///< a set-aside bundle renamed to be removed, maybe partly removed
  std::string describe() const;
};

/// Checks the promise after a kill: appPath holds the old or the new version whole, or is
/// free with the old version whole at tempAppPath; nothing else of ours is partial in view.
void checkAfterKill(const Rig& rig, AfterKill& state);

/// A volume a killed run left mounted is whole (attach publishes a volume only once it is
/// complete), so a search may take it, and then the run's own one stays mounted instead: no
/// more volumes than before, and each of them whole.
void expectVolumesWhole(const Rig& rig, const std::vector<std::string>& volumesBefore);

/// The run after a kill, with the same image: it ends normally and leaves the new version in
/// place, whole, with none of our staging items.
void checkSecondRun(const Rig& rig, const std::vector<std::string>& volumesBefore);

}  // namespace faults
