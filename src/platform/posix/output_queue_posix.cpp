// Writing to descriptors from a thread of its own. POSIX.
#include "platform/posix/output_queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/posix/file_descriptor.h"

namespace platform::posix {
namespace {

// A long chunk goes out in pieces so that the writer's progress shows between them.
constexpr size_t kPiece = size_t{64} * 1024;

}  // namespace

struct OutputQueue::State {
  State(size_t capacity, Clock::duration stallLimit) : capacity(capacity), stallLimit(stallLimit) {}

  bool pending() const { return !queue.empty() || writing; }

  const size_t capacity;
  const Clock::duration stallLimit;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<OutputChunk> queue;
  size_t queuedBytes = 0;
  bool writing = false;  ///< the writer holds a chunk taken off the queue
  bool closed = false;
  /// When the writer last finished a write, or when output began to wait after none did.
  Clock::time_point lastProgress = Clock::now();
};

OutputQueue::OutputQueue(size_t capacity, Clock::duration stallLimit)
    : state_(std::make_shared<State>(capacity, stallLimit)) {
  std::thread(serve, state_).detach();
}

OutputQueue::~OutputQueue() {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->closed = true;
  }
  state_->changed.notify_all();
}

bool OutputQueue::push(std::vector<OutputChunk> chunks) {
  State& s = *state_;
  std::unique_lock<std::mutex> guard(s.lock);
  // The stall is counted from the moment there is something to write.
  if (!s.pending()) s.lastProgress = Clock::now();
  while (s.queuedBytes >= s.capacity) {
    const auto deadline = s.lastProgress + s.stallLimit;
    if (Clock::now() >= deadline) return false;
    s.changed.wait_until(guard, deadline);
  }
  for (auto& chunk : chunks) {
    s.queuedBytes += chunk.bytes.size();
    s.queue.push_back(std::move(chunk));
  }
  guard.unlock();
  s.changed.notify_all();
  return true;
}

bool OutputQueue::drain(Clock::time_point since) {
  State& s = *state_;
  std::unique_lock<std::mutex> guard(s.lock);
  while (s.pending()) {
    const auto deadline = std::max(since, s.lastProgress) + s.stallLimit;
    if (Clock::now() >= deadline) return false;
    s.changed.wait_until(guard, deadline);
  }
  return true;
}

void OutputQueue::serve(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::unique_lock<std::mutex> guard(s.lock);
  for (;;) {
    s.changed.wait(guard, [&] { return !s.queue.empty() || s.closed; });
    if (s.queue.empty()) return;
    OutputChunk chunk = std::move(s.queue.front());
    s.queue.pop_front();
    s.queuedBytes -= chunk.bytes.size();
    s.writing = true;
    guard.unlock();
    s.changed.notify_all();  // room for a waiting push

    std::string_view rest = chunk.bytes;
    while (!rest.empty()) {
      const std::string_view piece = rest.substr(0, kPiece);
      rest.remove_prefix(piece.size());
      // A failed write (the reader went away) ends the chunk; the writer is not stuck.
      const bool failed = writeAll(chunk.fd, piece) != 0;
      {
        std::lock_guard<std::mutex> progress(s.lock);
        s.lastProgress = Clock::now();
      }
      s.changed.notify_all();
      if (failed) break;
    }

    guard.lock();
    s.writing = false;
    s.changed.notify_all();
  }
}

}  // namespace platform::posix
