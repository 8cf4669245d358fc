// Operating-system errors as statuses, and unbuffered writes to standard output.

#ifndef DULM_UTILS_OSERROR_H_
#define DULM_UTILS_OSERROR_H_

#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace dulm::utils {

// The error of operation `op` on `path` with errno `err`, as the agent shows it:
// "open /srv/a/run/dulm.pid: no such file or directory". The code follows the errno.
absl::Status PathError(std::string_view op, std::string_view path, int err);

// The system's text for errno `err`, starting in lower case: "no such file or directory".
std::string ErrnoText(int err);

// Writes `text` to standard output in full, bypassing stdio buffering, so that it keeps its
// place among the logger's lines. Errors are not reported.
void WriteStdout(std::string_view text);

}  // namespace dulm::utils

#endif  // DULM_UTILS_OSERROR_H_
