// Writing a volume's entries to disk on several threads (see disk_writers.h).
#include "disk_writers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/linux/host_linux.h"

namespace hdiutil {
namespace {

// What the reading thread may have read ahead of the workers. Each queued file holds a copy of
// its header (about 700 bytes); 512 of them keep eight workers as busy as 4,096 did, on a volume
// of 50,000 small files and on one of 65,000 items of a few hundred bytes each, where the
// queue filled up and held 2 MiB more.
constexpr size_t kMaxBytesInFlight = size_t{3} * 1024 * 1024;
constexpr size_t kMaxJobsInFlight = 512;
// libarchive's disk writer changes the working folder for paths of PATH_MAX bytes or more,
// which would move every other writer's relative paths.
constexpr size_t kLongPathBytes = 1024;

std::string folderOf(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

/// libarchive's disk writer with the checks that keep every entry inside the working folder.
WriteArchive newDiskWriter() {
  WriteArchive disk(archive_write_disk_new());
  if (!disk) return disk;
  archive_write_disk_set_options(
      disk.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_XATTR |
                      ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                      ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
  return disk;
}

}  // namespace

DiskWriters::DiskWriters(std::string context, unsigned workers, const ImageStream* stream)
    : context_(std::move(context)),
      workerCount_(workers == 0 ? 0 : std::max(workers, kMinExtractWorkers)),
      stream_(stream) {
  folders_.insert("");
}

DiskWriters::~DiskWriters() {
  stopWorkers(true);
  if (savedUmask_) ::umask(*savedUmask_);
}

unsigned DiskWriters::defaultWorkers() {
  return std::max(platform::linux_host::processorWorkers(), kMinExtractWorkers);
}

Result<void> DiskWriters::start() {
  here_ = newDiskWriter();
  if (!here_) return Error::fromErrno(ENOMEM, context_);
  for (unsigned i = 0; i < workerCount_; ++i) {
    writers_.push_back(newDiskWriter());
    if (!writers_.back()) return Error::fromErrno(ENOMEM, context_);
  }
  workerWarnings_.resize(workerCount_);
  if (workerCount_ > 0) savedUmask_ = ::umask(0);
  for (unsigned i = 0; i < workerCount_; ++i) workers_.emplace_back([this, i] { work(i); });
  return {};
}

bool DiskWriters::isPlain(archive_entry* entry, const std::string& rel) const {
  if (workerCount_ == 0 || archive_entry_hardlink(entry) != nullptr) return false;
  if (rel.size() >= kLongPathBytes || written_.contains(std::hash<std::string>()(rel)) ||
      folders_.count(folderOf(rel)) == 0) {
    return false;
  }
  // A folder known from what was written in it is not replaced while workers write there.
  return archive_entry_filetype(entry) == AE_IFDIR || folders_.count(rel) == 0;
}

bool DiskWriters::hasWorkBelow(const std::string& rel) {
  // Every strand there is has work; those of the folders below `rel` follow "rel/" in order.
  const std::string prefix = rel + "/";
  std::lock_guard<std::mutex> hold(lock_);
  if (strands_.count(rel) > 0) return true;
  const auto below = strands_.lower_bound(prefix);
  return below != strands_.end() && below->first.compare(0, prefix.size(), prefix) == 0;
}

Result<void> DiskWriters::write(archive* image, archive_entry* entry, const std::string& rel,
                                const std::string& shown) {
  if (auto failed = failure()) return *failed;
  const bool plain = isPlain(entry, rel);
  written_.insert(std::hash<std::string>()(rel));
  if (!plain) return writeAlone(image, entry, rel, shown);
  switch (archive_entry_filetype(entry)) {
    case AE_IFDIR: {
      auto written = writeHere(image, entry, shown);
      if (written) folders_.insert(rel);
      return written;
    }
    case AE_IFLNK:
      // A worker's check of a path through the link's place would not hold once it is there.
      if (hasWorkBelow(rel)) return writeAlone(image, entry, rel, shown);
      return writeHere(image, entry, shown);
    case AE_IFREG:
    case AE_IFIFO: return enqueue(image, entry, rel, shown);
    default: return writeAlone(image, entry, rel, shown);
  }
}

Result<void> DiskWriters::writeAlone(archive* image, archive_entry* entry, const std::string& rel,
                                     const std::string& shown) {
  waitForWorkers();
  if (auto failed = failure()) return *failed;
  if (savedUmask_) ::umask(*savedUmask_);
  auto written = writeHere(image, entry, shown);
  if (savedUmask_) ::umask(0);
  noteFolders(rel);
  return written;
}

void DiskWriters::noteFolders(const std::string& rel) {
  // From the top down, so that no folder reached through a link counts; what is no longer a
  // folder goes with everything below it, so that every known folder's parents are known.
  for (size_t end = rel.find('/');; end = rel.find('/', end + 1)) {
    const std::string path = rel.substr(0, end);
    struct stat st {};
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      const std::string below = path + "/";
      std::erase_if(folders_, [&](const std::string& f) {
        return f == path || f.compare(0, below.size(), below) == 0;
      });
      return;
    }
    folders_.insert(path);
    if (end == std::string::npos) return;
  }
}

Result<void> DiskWriters::writeHere(archive* image, archive_entry* entry,
                                    const std::string& shown) {
  archive* disk = here_.get();
  if (auto header = writeHeader(disk, entry, shown, hereWarnings_); !header) return header;
  if (archive_entry_size(entry) > 0) {
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(image, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) {
        return Error(ImageErrc::damaged_image, context_ + " (" + archiveText(image) + ")");
      }
      if (archive_write_data_block(disk, block, size, offset) < ARCHIVE_WARN) {
        return entryFail(archiveCode(disk, systemCode(EIO)), shown, archiveText(disk));
      }
    }
  }
  return finishEntry(disk, shown, hereWarnings_);
}

Result<void> DiskWriters::enqueue(archive* image, archive_entry* entry, const std::string& rel,
                                  const std::string& shown) {
  const std::string folder = folderOf(rel);
  const la_int64_t size = std::max<la_int64_t>(archive_entry_size(entry), 0);
  Job job;
  job.entry.reset(archive_entry_clone(entry));
  if (!job.entry) return Error::fromErrno(ENOMEM, context_);
  job.shown = shown;
  for (;;) {
    const void* block = nullptr;
    size_t got = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(image, &block, &got, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      return Error(ImageErrc::damaged_image, context_ + " (" + archiveText(image) + ")");
    }
    if (offset < 0 || offset > size || static_cast<la_int64_t>(got) > size - offset) {
      return entryFail(ImageErrc::damaged_image, shown, "data beyond the file's size");
    }
    if (got == 0) continue;
    // Each piece is queued as the next comes, so that a large file is never held whole.
    if (job.size > 0) {
      if (auto queued = push(folder, std::move(job)); !queued) return queued;
      job = Job();
      job.shown = shown;
    }
    job.offset = offset;
    job.size = got;
    job.block = stream_ ? stream_->share(block, got) : nullptr;
    if (job.block) {
      job.bytes = static_cast<const char*>(block);
    } else {
      job.copy.assign(static_cast<const char*>(block), got);
    }
  }
  job.finish = true;
  return push(folder, std::move(job));
}

Result<void> DiskWriters::push(const std::string& folder, Job job) {
  std::unique_lock<std::mutex> hold(lock_);
  progress_.wait(hold, [&] {
    return failure_ ||
           (jobsInFlight_ < kMaxJobsInFlight && bytesInFlight_ + job.size <= kMaxBytesInFlight);
  });
  if (failure_) return *failure_;
  ++jobsInFlight_;
  bytesInFlight_ += job.size;
  const auto at = strands_.try_emplace(folder).first;
  Strand& strand = at->second;
  strand.jobs.push_back(std::move(job));
  if (!strand.scheduled) {
    strand.scheduled = true;
    ready_.push_back(at);
    workReady_.notify_one();
  } else if (strand.waiting) {
    more_.notify_all();
  }
  return {};
}

void DiskWriters::waitForWorkers() {
  std::unique_lock<std::mutex> hold(lock_);
  progress_.wait(hold, [&] { return jobsInFlight_ == 0; });
}

void DiskWriters::work(size_t index) {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    workReady_.wait(hold, [&] { return stopping_ || !ready_.empty(); });
    if (ready_.empty()) return;
    const auto strand = ready_.front();
    ready_.pop_front();
    // drain() ends with the strand empty, and it is of this worker alone till then.
    drain(index, strand->second, hold);
    strands_.erase(strand);
  }
}

void DiskWriters::drain(size_t index, Strand& strand, std::unique_lock<std::mutex>& hold) {
  bool fileOpen = false;
  for (;;) {
    if (strand.jobs.empty()) {
      // The rest of a file written in pieces must come through this worker's writer.
      if (!fileOpen || abandon_ || failure_) return;
      strand.waiting = true;
      more_.wait(hold, [&] { return !strand.jobs.empty() || abandon_ || failure_.has_value(); });
      strand.waiting = false;
      continue;
    }
    // What the strand holds is written in one go, and more may come meanwhile. Each job
    // lets go of its bytes, and of its hold on the image's block, as soon as it is written,
    // so that the reading thread goes on while the rest of the batch is written.
    std::deque<Job> batch;
    batch.swap(strand.jobs);
    hold.unlock();
    std::optional<Error> failed;
    for (auto& job : batch) {
      if (!failed && !abandon_.load() && !failed_.load()) {
        if (auto written = writeJob(index, job); !written) failed = written.error();
        if (job.entry) fileOpen = true;
        if (job.finish) fileOpen = false;
      }
      const size_t bytes = job.size;
      job = Job();
      hold.lock();
      if (failed && !failure_) {
        failure_ = failed;  // a copy: `failed` still stops this batch's writes
        failed_ = true;
        more_.notify_all();
      }
      --jobsInFlight_;
      bytesInFlight_ -= bytes;
      hold.unlock();
      progress_.notify_all();
    }
    batch.clear();
    hold.lock();
  }
}

Result<void> DiskWriters::writeJob(size_t index, Job& job) {
  archive* disk = writers_[index].get();
  Warnings& warnings = workerWarnings_[index];
  if (job.entry) {
    if (auto header = writeHeader(disk, job.entry.get(), job.shown, warnings); !header) {
      return header;
    }
  }
  if (job.size > 0 &&
      archive_write_data_block(disk, job.data(), job.size, job.offset) < ARCHIVE_WARN) {
    return entryFail(archiveCode(disk, systemCode(EIO)), job.shown, archiveText(disk));
  }
  return job.finish ? finishEntry(disk, job.shown, warnings) : Result<void>();
}

void DiskWriters::stopWorkers(bool abandon) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    if (abandon) abandon_ = true;
  }
  workReady_.notify_all();
  more_.notify_all();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
}

std::optional<Error> DiskWriters::failure() {
  if (!failed_.load()) return std::nullopt;
  std::lock_guard<std::mutex> hold(lock_);
  return failure_;
}

Result<void> DiskWriters::finish(Warnings* warnings) {
  waitForWorkers();
  stopWorkers(false);
  if (savedUmask_) ::umask(*std::exchange(savedUmask_, std::nullopt));
  // Closing sets the modes and times of folders, deepest first, now that all is written.
  for (auto& writer : writers_) writer.reset();
  here_.reset();
  if (warnings) {
    warnings->insert(warnings->end(), hereWarnings_.begin(), hereWarnings_.end());
    for (const auto& w : workerWarnings_) warnings->insert(warnings->end(), w.begin(), w.end());
  }
  if (auto failed = failure()) return *failed;
  return {};
}

Error DiskWriters::entryFail(std::error_code code, const std::string& shown,
                             const std::string& why) const {
  return Error(code, context_ + " (entry " + platform::text::quoted(shown) + ": " + why + ")");
}

Result<void> DiskWriters::writeHeader(archive* disk, archive_entry* entry, const std::string& shown,
                                      Warnings& warnings) const {
  const int r = archive_write_header(disk, entry);
  if (r < ARCHIVE_WARN) {
    return entryFail(archiveCode(disk, ImageErrc::unsafe_entry), shown, archiveText(disk));
  }
  if (r == ARCHIVE_WARN) warnings.push_back(archiveText(disk));
  return {};
}

Result<void> DiskWriters::finishEntry(archive* disk, const std::string& shown,
                                      Warnings& warnings) const {
  const int r = archive_write_finish_entry(disk);
  if (r < ARCHIVE_WARN) {
    return entryFail(archiveCode(disk, systemCode(EIO)), shown, archiveText(disk));
  }
  if (r == ARCHIVE_WARN) warnings.push_back(archiveText(disk));
  return {};
}

}  // namespace hdiutil
