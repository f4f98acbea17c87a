// Writing to descriptors from a thread of its own, so that a stream nobody reads never holds
// up the program. POSIX: any Unix, macOS included.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace platform::posix {

/// Bytes for one descriptor.
struct OutputChunk {
  int fd;
  std::string bytes;
};

/// A bounded queue in front of descriptors that share one destination (standard output and
/// error on one terminal, say), served by a writer thread of its own so that what goes there
/// keeps its order and the callers never wait on the destination. A destination that has taken
/// nothing for the stall limit is given up on for as long as the queue is full: what comes
/// then is dropped.
class OutputQueue {
 public:
  using Clock = std::chrono::steady_clock;

  /// A queue that holds up to `capacity` bytes waiting to be written (one group more may go
  /// over it) and gives up on a destination that takes nothing for `stallLimit`.
  OutputQueue(size_t capacity, Clock::duration stallLimit);
  /// Lets the writer go once it has written what is queued. A writer blocked for good in a
  /// write (nobody reads) stays so until the process ends; nothing of this object is used.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  /// Queues `chunks` to be written in order, after everything queued before, each chunk in as
  /// few writes as it can (one when it fits a pipe's atomic size, so it is never cut short).
  /// While the queue is full it waits for room as long as the writer keeps writing. Returns
  /// false when the group was dropped because the destination took nothing for the stall limit.
  bool push(std::vector<OutputChunk> chunks);

  /// Waits until everything queued has been written, or until the destination has taken
  /// nothing for the stall limit counted from `since` or from its last write, whichever is
  /// later. Returns whether everything was written.
  bool drain(Clock::time_point since);

 private:
  struct State;
  static void serve(const std::shared_ptr<State>& state);

  // Shared with the writer thread, which may outlive this object while blocked in a write.
  std::shared_ptr<State> state_;
};

}  // namespace platform::posix
