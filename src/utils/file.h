// Existence and creation of paths, and the size cap of the log file.
//
// Thread-safe: no state, no locks. Failures these routines report themselves go to standard
// output as one line.

#ifndef DULM_UTILS_FILE_H_
#define DULM_UTILS_FILE_H_

#include <cstdint>
#include <string>

#include "absl/status/status.h"

namespace dulm::utils {

// A log file larger than this is cut at start-up by FileMax.
inline constexpr int64_t kLogFileMax = 524288;

// True when `path` can be examined, following symbolic links; false on any failure (absent, a
// dangling link, no permission to search a parent).
bool PathExists(const std::string& path);

// Creates the one directory `path` (permissions 0777 before the file-creation mask; missing
// parents are not created) and reports on standard output: "文件夹已存在！" when the path
// exists, "创建目录异常 -> <error>" when the creation failed, "创建成功!" when it succeeded.
void CreateDir(const std::string& path);

// Caps the log file at `path`: a file of more than kLogFileMax bytes keeps only its newest
// whole lines that fit in kLogFileMax bytes (a cut never falls inside a line; a newest line
// longer than that is dropped too). Errors: "LogFileManager" + cause (cannot be examined),
// "LogFileOpen" + cause (cannot be opened), "LogFileMax" + cause (the cut failed). A read
// failure during the cut is reported on standard output as "LogFileMax error found <error>"
// and gives OK.
[[nodiscard]] absl::Status FileMax(const std::string& path);

// The cut of FileMax on an open file: when the file `fd` (named `path` in errors) holds more
// than `keep` bytes, it keeps only its newest whole lines that fit in `keep` bytes, from
// offset 0. `fd` must not be in append mode (pwrite would append). Errors name the failed
// step ("read <path>: ...", "write", "truncate", "stat").
[[nodiscard]] absl::Status KeepNewestLines(int fd, const std::string& path, int64_t keep);

}  // namespace dulm::utils

#endif  // DULM_UTILS_FILE_H_
