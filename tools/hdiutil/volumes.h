// The volumes folder: finding and making /Volumes, the hidden work folders in which a volume
// is assembled or removed, publishing a volume under its name, withdrawing it, and the marker
// that tells a volume that attach made.
//
// A volume is assembled in a hidden work folder and published under its name only when whole,
// and moved into one before it is removed. Work folder names hold no volume name, so a search
// of the mounted volumes never takes a half-made or half-removed one for the real thing. Each
// name carries the pid of its tool, so what a killed one left can be told apart.
#pragma once

#include <string>
#include <string_view>

#include "disk_image.h"
#include "platform/linux/tree_walk_linux.h"

namespace hdiutil {

/// Names of the hidden work folders in /Volumes begin with these, then "<pid>-<n>".
inline constexpr std::string_view kAttachingPrefix = ".hdiutil-attaching-";
inline constexpr std::string_view kDetachingPrefix = ".hdiutil-detaching-";

/// The host folder that stands for /Volumes, made when missing. Fails with ENOTDIR when it is
/// not a real folder: a link there could send new volumes anywhere.
Result<std::string> volumesFolder(const std::string& context);

/// Removes the work folders in `volumes` of tools that were killed before they finished.
void removeAbandonedWork(const std::string& volumes);

/// A new hidden folder in `volumes` where a volume is assembled.
Result<std::string> makeWorkFolder(const std::string& volumes, const std::string& context);

/// Renames the finished `work` folder to the first absent "NAME", "NAME 1", "NAME 2", ... in
/// `volumes`, never replacing anything. Returns its host path; fails with
/// no_free_volume_name when every variant is taken.
Result<std::string> publishVolume(const std::string& work, const std::string& volumes,
                                  const std::string& name, const std::string& context);

/// Moves `volume` out of sight into a hidden folder of `volumes`; returns where it went.
Result<std::string> withdrawVolume(const std::string& volume, const std::string& volumes,
                                   const std::string& context);

/// Leaves in the folder `volume` the record that attach made it from the image `imageHost`.
Result<void> writeVolumeMarker(const std::string& volume, const std::string& imageHost,
                               const std::string& context);

/// A volume that attach made, by host paths: the volumes folder (canonical) and the volume in it.
struct VolumeAt {
  std::string volumes;
  std::string volume;
};

/// The volume at host path `hostPath`. Fails with the OS error when nothing is there, with
/// not_a_volume when it is not a folder directly in /Volumes with attach's record.
Result<VolumeAt> findVolume(const std::string& hostPath, const std::string& context);

/// Removes a folder tree without following symbolic links, opening up folders of ours whose
/// modes keep their entries in. On failure the error comes with the entry, relative to `path`,
/// that could not be removed.
platform::linux_host::WalkResult removeTree(const std::string& path);

/// Removes a folder unless told to keep it.
class FolderCleanup {
 public:
  explicit FolderCleanup(std::string path) : path_(std::move(path)) {}
  FolderCleanup(const FolderCleanup&) = delete;
  FolderCleanup& operator=(const FolderCleanup&) = delete;
  ~FolderCleanup() {
    if (!kept_) (void)removeTree(path_);
  }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

}  // namespace hdiutil
