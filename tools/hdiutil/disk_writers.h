// Writing a volume's entries to disk with libarchive's disk writer, on several threads, each
// folder's files by one worker at a time. Why, and what waits for what: docs/disk-image-tool.md.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "archive_handles.h"
#include "disk_image.h"
#include "hash_set.h"
#include "image_stream.h"

namespace hdiutil {

class DiskWriters {
 public:
  /// Writers below the working folder, with `workers` worker threads (none: the reading
  /// thread writes everything; else at least two, so that one waiting for the rest of a large
  /// file never holds the others up). Data are taken from `stream`'s blocks where they lie in
  /// them. `context` begins every error message.
  DiskWriters(std::string context, unsigned workers, const ImageStream* stream);
  /// Drops what is queued and ends the workers; the writers set what modes and times of
  /// folders they can.
  ~DiskWriters();
  DiskWriters(const DiskWriters&) = delete;
  DiskWriters& operator=(const DiskWriters&) = delete;

  /// The number of workers for this machine.
  static unsigned defaultWorkers();

  /// Makes the writers and starts the workers.
  Result<void> start();

  /// Writes the entry `entry`, ready to be written at path `rel` in the volume (`shown` is its
  /// path as the image gives it), whose data is next in the image `image`. Fails with the
  /// first failure of any writer so far.
  Result<void> write(archive* image, archive_entry* entry, const std::string& rel,
                     const std::string& shown);

  /// Waits until every entry is written, ends the workers and closes the writers, which sets
  /// the modes and times of folders. Returns the first failure; adds the writers' warnings.
  Result<void> finish(Warnings* warnings);

 private:
  /// A file, or a piece of one: its header when `entry` is set, `size` bytes of data at
  /// `offset`, and its end when `finish` is set. The data stay in the image's block when they
  /// can, else they are copied.
  struct Job {
    Entry entry;
    std::shared_ptr<const void> block;  ///< keeps `bytes`, which lie in it
    const char* bytes = nullptr;
    std::string copy;
    size_t size = 0;
    la_int64_t offset = 0;
    bool finish = false;
    std::string shown;
    const char* data() const { return block ? bytes : copy.data(); }
  };
  /// The queued entries of one folder, which one worker at a time writes in order; it goes
  /// once written, so that there are only as many as folders with work.
  struct Strand {
    std::deque<Job> jobs;
    bool scheduled = false;  ///< in ready_, or taken by a worker
    bool waiting = false;    ///< its worker waits for the rest of a file
  };

  /// Whether `rel` can go to a worker or be written here while the workers run: a new path
  /// in a folder known to be real, short enough, not a hard link, and not taking the place of
  /// a known folder unless it is a folder itself.
  bool isPlain(archive_entry* entry, const std::string& rel) const;
  /// Whether a worker has entries queued or being written below the path `rel`.
  bool hasWorkBelow(const std::string& rel);
  /// Writes `entry` on this thread while no worker runs, with the umask as it was.
  Result<void> writeAlone(archive* image, archive_entry* entry, const std::string& rel,
                          const std::string& shown);
  /// Writes `entry` with this thread's writer, its data streamed from `image`.
  Result<void> writeHere(archive* image, archive_entry* entry, const std::string& shown);
  /// Reads the entry's data from `image` and queues the entry for its folder's worker: whole
  /// when small, else in pieces as they come.
  Result<void> enqueue(archive* image, archive_entry* entry, const std::string& rel,
                       const std::string& shown);
  /// Queues `job` on the strand of `folder` once there is room.
  Result<void> push(const std::string& folder, Job job);
  /// Notes which of `rel` and the folders above it are folders on disk now.
  void noteFolders(const std::string& rel);
  /// Waits until the workers have written everything queued.
  void waitForWorkers();
  /// The loop of worker `index`.
  void work(size_t index);
  /// Writes the jobs of `strand` until it has none, and stays while a file is half written.
  void drain(size_t index, Strand& strand, std::unique_lock<std::mutex>& hold);
  Result<void> writeJob(size_t index, Job& job);
  void stopWorkers(bool abandon);
  /// The first failure of any writer.
  std::optional<Error> failure();

  Error entryFail(std::error_code code, const std::string& shown, const std::string& why) const;
  Result<void> writeHeader(archive* disk, archive_entry* entry, const std::string& shown,
                           Warnings& warnings) const;
  Result<void> finishEntry(archive* disk, const std::string& shown, Warnings& warnings) const;

  const std::string context_;
  const unsigned workerCount_;
  const ImageStream* const stream_;
  WriteArchive here_;
  Warnings hereWarnings_;
  std::vector<WriteArchive> writers_;     ///< one per worker
  std::vector<Warnings> workerWarnings_;  ///< one per worker
  std::vector<std::thread> workers_;
  /// Paths known to be real folders on disk, "" for the volume, each with its parents; of the
  /// reading thread only. Workers only get entries whose folder is in it, and it loses paths
  /// only while no worker runs.
  std::unordered_set<std::string> folders_;
  /// The hash of every path written so far, which takes far less than the paths for a volume
  /// of many files; a path that seems to be one of them (32 bits of its hash are kept) is
  /// written as one that came before (alone), which is only slower. Of the reading thread only.
  HashSet written_;
  std::optional<mode_t> savedUmask_;

  std::mutex lock_;
  std::condition_variable workReady_;  ///< for the workers
  std::condition_variable more_;       ///< for a worker waiting for the rest of a file
  std::condition_variable progress_;   ///< for the reading thread
  /// By folder, in order, so that the folders below one are a range.
  using Strands = std::map<std::string, Strand>;
  Strands strands_;
  std::deque<Strands::iterator> ready_;  ///< strands with jobs and no worker
  size_t jobsInFlight_ = 0;
  size_t bytesInFlight_ = 0;
  bool stopping_ = false;
  std::atomic<bool> abandon_{false};
  std::atomic<bool> failed_{false};  ///< failure_ is set
  std::optional<Error> failure_;
};

}  // namespace hdiutil
