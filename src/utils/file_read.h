// Reading a whole file, or a range of its lines.
//
// Thread-safe: no state, no locks.

#ifndef DULM_UTILS_FILE_READ_H_
#define DULM_UTILS_FILE_READ_H_

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"

namespace dulm::utils {

// The longest line, line feed included, that FileReadLine reads.
inline constexpr size_t kMaxLine = 65536;

// The whole content of `path`. Empty when the path does not exist, cannot be opened, or a read
// fails (a partial content is never returned).
std::string FileReadBytes(const std::string& path);

// Lines `first` to `last` of `path` (numbered from 1, both ends included; every line when
// either is negative), joined without separators. A line ends at a line feed, which is not
// part of it, and a carriage return just before the line feed is dropped too. A line longer
// than kMaxLine with its line feed ends the reading: the lines kept before it are the result.
// Empty when the path does not exist; when it cannot be opened, also writes
// "FileReadLine <error>" to standard output. FileReadLine(p, 0, 1) is the first line.
std::string FileReadLine(const std::string& path, int64_t first, int64_t last);

// The first line of the regular file `path`, as FileReadLine(path, 0, 1) gives it, read from at
// most its first kMaxLine bytes. For files that others may put in place (the token file): it
// never follows a symbolic link in the last component and never waits on a FIFO or a device.
// Errors: NotFound when the path does not exist, "not a regular file" (FailedPrecondition) for
// anything but a regular file, and "open <path>: <reason>" or "read <path>: <reason>".
[[nodiscard]] absl::StatusOr<std::string> ReadFirstLine(const std::string& path);

}  // namespace dulm::utils

#endif  // DULM_UTILS_FILE_READ_H_
