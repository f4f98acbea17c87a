// What starting a program takes on a Linux host with the GNU C library: its extensions for
// closing descriptors and changing folder in the child, and every signal there is.
#include <signal.h>

#include <climits>

#include "platform/posix/spawn_posix.h"

namespace platform::posix {

void SpawnFileActions::changeFolder(const std::string& folder) {
  if (made_) check(posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str()));
}

void SpawnFileActions::closeFrom(int lowest) {
  if (made_) check(posix_spawn_file_actions_addclosefrom_np(&actions_, lowest));
}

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
