// Ending the process at once.

#ifndef DULM_UTILS_EXIT_H_
#define DULM_UTILS_EXIT_H_

namespace dulm::utils {

// Ends the process with `status` at once, without clean-up: standard output and standard error
// are flushed, then the process ends (no destructors, no atexit handlers). Callable from any
// thread.
[[noreturn]] void ExitNow(int status);

}  // namespace dulm::utils

#endif  // DULM_UTILS_EXIT_H_
