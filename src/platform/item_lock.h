// An exclusive lock on an item's path, held by one process at a time. Portable interface.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

/// An exclusive lock tied to the path of an item (which need not exist), so that processes
/// working on that item take turns, whichever account each runs as: every account that may
/// change the folder that holds the item can take it (it needs only to read the lock's file).
/// With it goes a short record that outlives a holder that was killed, for the next holder to
/// read. The lock's traces (hidden files beside the item) are removed when the holder lets go.
class ItemLock {
 public:
  /// The longest record file, in bytes, with the header that ties it to its lock: what a holder
  /// writes and what the next holder reads back have this one bound.
  static constexpr size_t kMaxRecordBytes = 4096;

  /// Waits until no other process holds the lock on `path`, then takes it and reads the record
  /// a previous holder left. Fails, naming the lock's file or its record and why, when the
  /// folder that holds `path` is missing, when a new lock file cannot be made there (a
  /// read-only folder), when what is at the lock's name is not a plain file this process may
  /// read (a folder, a named pipe, a link, another account's file it may not read), and when a
  /// record is there but cannot be read whole.
  static Result<ItemLock> acquire(std::string_view path);

  ItemLock(ItemLock&&) noexcept;
  ItemLock& operator=(ItemLock&&) noexcept;
  ~ItemLock();

  /// What a previous holder left recorded: empty unless it ended, killed or letting go, with a
  /// record standing. A record is taken only when its file and the lock's file are each owned
  /// by this process's account or by root (for a process running as root: by root) and no
  /// group or other may write them; otherwise it is not read (see distrustedRecord()).
  const std::string& previousRecord() const;

  /// When a record stood that was not taken because another account could have written it:
  /// the record's path, quoted, and why, e.g. `"/A/.x.record" (owned by uid 65534, not by this
  /// account or root)`; empty otherwise. Such a record stays as it is: clearRecord() leaves it
  /// and so does letting go, unless this holder replaces it with a record of its own.
  const std::string& distrustedRecord() const;

  /// Replaces the record, whole (a reader never sees part of it), readable by every account that
  /// may take the lock, on stable storage before this returns. It stands until it is cleared,
  /// also for the next holder. Fails, naming the record and why, when it cannot be written, and
  /// when it is longer than a holder reads back (EFBIG: kMaxRecordBytes with its header).
  Result<> setRecord(std::string_view text);

  /// Removes the record, a previous holder's too, on stable storage before this returns;
  /// succeeds when there is none. When it fails, letting go tries again, and a record that is
  /// still there then no longer counts for the next holder.
  Result<> clearRecord();

  /// Lets go: removes the lock's traces and releases the lock; while a record stands (set and
  /// not cleared, or a previous holder's that this one never changed), it and the lock's file
  /// stay for the next holder. Also done when this goes away; a process that ends without
  /// either lets go of the lock but leaves the traces.
  void release();

 private:
  struct State;
  explicit ItemLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform
