// A library preloaded (LD_PRELOAD) into a program under test, whose monotonic clock it moves
// forward by the nanoseconds that the host file CLOCK_SHIFT_FILE holds (eight bytes in the
// machine's order), read afresh at every reading of the clock: a test can take the program
// past a time limit of minutes without waiting for it. Only CLOCK_MONOTONIC, which the
// standard library's steady clock reads, moves.
//
// Built without the sanitizers, and using nothing of the C++ runtime, so that it can come first
// in any program; the real clock is read with the system call itself.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr int64_t kPerSecond = 1'000'000'000;

/// The shift's word in the file, mapped once; null when there is no file to map.
const volatile int64_t* shiftWord() {
  static const volatile int64_t* word = nullptr;
  static bool none = false;
  if (const auto* mapped = __atomic_load_n(&word, __ATOMIC_ACQUIRE)) return mapped;
  if (__atomic_load_n(&none, __ATOMIC_ACQUIRE)) return nullptr;
  const char* file = std::getenv("CLOCK_SHIFT_FILE");
  const int fd = file && *file ? ::open(file, O_RDONLY | O_CLOEXEC) : -1;
  void* mapped =
      fd >= 0 ? ::mmap(nullptr, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (fd >= 0) ::close(fd);
  if (mapped == MAP_FAILED) {
    __atomic_store_n(&none, true, __ATOMIC_RELEASE);
    return nullptr;
  }
  const auto* mine = static_cast<const volatile int64_t*>(mapped);
  const volatile int64_t* expected = nullptr;
  // A thread that mapped it first wins; this mapping stays, unused.
  if (!__atomic_compare_exchange_n(&word, &expected, mine, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE)) {
    return expected;
  }
  return mine;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* time) noexcept {
  if (::syscall(SYS_clock_gettime, clock, time) != 0) return -1;
  if (clock != CLOCK_MONOTONIC) return 0;
  const volatile int64_t* word = shiftWord();
  if (!word) return 0;
  const int64_t shift = __atomic_load_n(word, __ATOMIC_RELAXED);
  const int64_t nanoseconds = time->tv_nsec + shift % kPerSecond;
  time->tv_sec += static_cast<time_t>(shift / kPerSecond + nanoseconds / kPerSecond);
  time->tv_nsec = static_cast<long>(nanoseconds % kPerSecond);
  return 0;
}
