// Writing a whole file so that a reader sees the old or the new content, never a part.
//
// Thread-safe: no state, no locks. Two writers of the same path leave one of their contents.

#ifndef DULM_UTILS_FILE_WRITE_H_
#define DULM_UTILS_FILE_WRITE_H_

#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace dulm::utils {

// Replaces the file at `path` with `text`, permissions 0664 before the file-creation mask (the
// agent's mask, 077, makes them 0600).
// The content goes to a temporary file in the same directory, which is then renamed over
// `path`. Errors: the open error ("open <path>: ...") when the directory is missing or not
// writable, in which case nothing is created; a write, sync or rename error, in which case
// `path` is left as it was.
[[nodiscard]] absl::Status FileWrite(const std::string& path, std::string_view text);

// The same with permissions exactly `mode`, whatever the file-creation mask: for a file that
// another program, running as another user, reads.
[[nodiscard]] absl::Status FileWriteMode(const std::string& path, std::string_view text,
                                         unsigned mode);

// The same for bytes.
[[nodiscard]] absl::Status FileWriteBytes(const std::string& path, std::string_view bytes);

}  // namespace dulm::utils

#endif  // DULM_UTILS_FILE_WRITE_H_
