// Ending the process without cutting a line of standard output in half. POSIX.
#pragma once

namespace platform::posix {

/// Ends the process with `status` once any line being written to standard output is whole.
[[noreturn]] void exitAfterOutput(int status);

}  // namespace platform::posix
