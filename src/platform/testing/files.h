// Whole-file reads and writes for tests, which check what they read against expectations.

#ifndef DULM_PLATFORM_TESTING_FILES_H_
#define DULM_PLATFORM_TESTING_FILES_H_

#include <string>
#include <vector>

namespace dulm::testing {

// The file's bytes; empty when it is absent or unreadable.
std::string ReadFile(const std::string& path);
// Replaces the file's content with `content`, creating it when absent (not atomically).
void WriteFile(const std::string& path, const std::string& content);
// The lines of `text`, without their '\n'; a last line without '\n' counts.
std::vector<std::string> Lines(const std::string& text);

}  // namespace dulm::testing

#endif  // DULM_PLATFORM_TESTING_FILES_H_
