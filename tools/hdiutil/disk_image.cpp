// Making, attaching and detaching images: the steps of each, over the image reader, the image
// writer and the volumes folder. See disk_image.h for the layout.
#include "disk_image.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "image_layout.h"
#include "image_reader.h"
#include "image_writer.h"
#include "platform/linux/sysroot_linux.h"
#include "volumes.h"

namespace fs = std::filesystem;

namespace hdiutil {
namespace {

/// The host path of a path given by a user: inside the system root when absolute, from the
/// working folder when relative; folded, without a trailing "/".
std::string hostPathOf(const std::string& userPath) {
  fs::path p = platform::linux_host::sysroot::toHost(userPath);
  if (p.is_relative()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) p = cwd / p;
  }
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

Result<Warnings> createImage(const CreateRequest& request) {
  ImageJob job;
  job.context = "could not create " + platform::text::quoted(request.imagePath);
  if (const auto root = platform::linux_host::sysroot::hostRoot(); !root) return root.error();

  job.sourceHost = hostPathOf(request.sourceFolder);
  const std::string sourceContext =
      job.context + " (source folder " + platform::text::quoted(request.sourceFolder) + ")";
  struct stat st {};
  if (stat(job.sourceHost.c_str(), &st) != 0) return Error::fromErrno(errno, sourceContext);
  if (!S_ISDIR(st.st_mode)) return Error::fromErrno(ENOTDIR, sourceContext);
  job.volumeName = request.volumeName.empty() ? fs::path(job.sourceHost).filename().string()
                                              : request.volumeName;
  if (!isValidVolumeName(job.volumeName)) {
    return Error(ImageErrc::bad_volume_name,
                 job.context + " (volume name " + platform::text::quoted(job.volumeName) + ")");
  }
  // Attach would publish the volume among its own work folders, where a later attach could
  // take it for the leftovers of a killed one and remove it.
  if (isReservedVolumeName(job.volumeName)) {
    return Error(ImageErrc::reserved_name,
                 job.context + " (volume name " + platform::text::quoted(job.volumeName) + ")");
  }
  job.imageHost = hostPathOf(request.imagePath);
  job.overwrite = request.overwrite;
  return writeImageFile(job);
}

Result<std::string> extractImage(const std::string& imagePath, const std::string& destination,
                                 Warnings* warnings, unsigned workers) {
  const std::string context = "could not extract " + platform::text::quoted(imagePath);
  auto reader = ImageReader::open(imagePath, context, workers);
  if (!reader) return reader.error();
  if (auto extracted = reader.value().extractInto(destination, warnings); !extracted) {
    return extracted.error();
  }
  return reader.value().volumeName();
}

Result<AttachedVolume> attachImage(const std::string& imagePath) {
  const std::string context = "could not attach " + platform::text::quoted(imagePath);
  if (const auto root = platform::linux_host::sysroot::hostRoot(); !root) return root.error();

  const std::string imageHost = hostPathOf(imagePath);
  auto reader = ImageReader::open(imageHost, context);
  if (!reader) return reader.error();
  const auto volumes = volumesFolder(context);
  if (!volumes) return volumes.error();
  removeAbandonedWork(volumes.value());
  const auto work = makeWorkFolder(volumes.value(), context);
  if (!work) return work.error();

  // The volume is assembled out of sight and appears under its name only once whole, so an
  // attach that is killed half-way never leaves a volume that looks mounted.
  FolderCleanup cleanup(work.value());
  if (auto marked = writeVolumeMarker(work.value(), imageHost, context); !marked) {
    return marked.error();
  }
  AttachedVolume attached;
  if (auto extracted = reader.value().extractInto(work.value(), &attached.warnings); !extracted) {
    return extracted.error();
  }
  const auto volume =
      publishVolume(work.value(), volumes.value(), reader.value().volumeName(), context);
  if (!volume) return volume.error();
  cleanup.keep();
  const auto mountPath = platform::linux_host::sysroot::fromHost(volume.value());
  if (!mountPath) return Error::fromErrno(EXDEV, context + " (" + volume.value() + ")");
  attached.mountPath = *mountPath;
  return attached;
}

Result<std::string> detachVolume(const std::string& volumePath) {
  const std::string context = "could not detach " + platform::text::quoted(volumePath);
  if (const auto root = platform::linux_host::sysroot::hostRoot(); !root) return root.error();

  const auto found = findVolume(hostPathOf(volumePath), context);
  if (!found) return found.error();
  const auto& [volumes, volume] = found.value();
  const auto shown = platform::linux_host::sysroot::fromHost(volume);
  removeAbandonedWork(volumes);
  // Withdrawn first, so that a detach killed half-way never leaves a half-removed volume
  // under its name.
  const auto withdrawn = withdrawVolume(volume, volumes, context);
  if (!withdrawn) return withdrawn.error();
  if (auto removed = removeTree(withdrawn.value()); !removed) {
    const std::string& entry = removed.error().entry;
    return Error(removed.error().code, entry.empty() ? context : context + " (" + entry + ")");
  }
  return shown ? *shown : volumePath;
}

}  // namespace hdiutil
