// A fresh directory for one test, removed with its content at the end.

#ifndef DULM_PLATFORM_TESTING_TEMP_DIR_H_
#define DULM_PLATFORM_TESTING_TEMP_DIR_H_

#include <string>
#include <string_view>

namespace dulm::testing {

// Makes <temp>/<prefix>-XXXXXX on construction (a test failure when it cannot) and removes it
// with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "dulm-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // No trailing slash; empty when the directory could not be made.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace dulm::testing

#endif  // DULM_PLATFORM_TESTING_TEMP_DIR_H_
