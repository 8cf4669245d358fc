// Operating-system errors as statuses, and unbuffered writes to standard output.

#ifndef DULM_UTILS_OSERROR_H_
#define DULM_UTILS_OSERROR_H_

#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace dulm::utils {

// The error of `what` (an operation, or what it worked on) with errno `err`, as the agent shows
// it: "fanotify_init: operation not permitted". The code follows the errno. errno becomes a
// status here and nowhere else.
absl::Status OsError(std::string_view what, int err);

// The error of operation `op` on `path`, as OsError gives it:
// "open /srv/a/run/dulm.pid: no such file or directory".
absl::Status PathError(std::string_view op, std::string_view path, int err);

// The system's text for errno `err`, starting in lower case: "no such file or directory".
std::string ErrnoText(int err);

// Writes `text` to standard output in full, bypassing stdio buffering, so that it keeps its
// place among the logger's lines. Errors are not reported.
void WriteStdout(std::string_view text);

}  // namespace dulm::utils

#endif  // DULM_UTILS_OSERROR_H_
