// Every signal on a Linux host with the GNU C library.
#include <signal.h>

#include <climits>

#include "platform/posix/child_process_posix.h"

namespace platform::posix {

void fillWithEverySignal(sigset_t& set) {
  sigfillset(&set);
  // glibc keeps two real-time signals for itself (from __SIGRTMIN up to SIGRTMIN), leaves them
  // out of sigfillset, refuses them in sigaddset, and has posix_spawn ignore them in the child
  // unless they are in its set of signals to reset: they are added bit by bit.
  constexpr int kBits = sizeof(unsigned long) * CHAR_BIT;
  for (int signo = __SIGRTMIN; signo < SIGRTMIN; ++signo) {
    set.__val[(signo - 1) / kBits] |= 1UL << ((signo - 1) % kBits);
  }
}

}  // namespace platform::posix
