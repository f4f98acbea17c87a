// An exclusive lock on an item's path, held by one process at a time. Portable interface.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

/// An exclusive lock tied to the path of an item (which need not exist), so that processes
/// working on that item take turns; with it a short record that outlives a holder that was
/// killed, for the next holder to read. The lock's own trace (a hidden file beside the item)
/// is removed when the holder lets go.
class ItemLock {
 public:
  /// Waits until no other process holds the lock on `path`, then takes it. Fails when the lock
  /// cannot be made, for instance when the folder that holds `path` is missing or read-only.
  static Result<ItemLock> acquire(std::string_view path);

  ItemLock(ItemLock&&) noexcept;
  ItemLock& operator=(ItemLock&&) noexcept;
  ~ItemLock();

  /// What the previous holder left recorded: empty unless it ended without letting go.
  const std::string& previousRecord() const;

  /// Replaces the record, on stable storage before this returns.
  Result<> setRecord(std::string_view text);

  /// Lets go: removes the lock's trace and releases the lock. Also done when this goes away;
  /// a process that ends without either lets go of the lock but leaves the trace and record.
  void release();

 private:
  struct State;
  explicit ItemLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform
