// Captures what the process writes to one file descriptor (1 or 2, usually).

#ifndef DULM_PLATFORM_TESTING_FD_CAPTURE_H_
#define DULM_PLATFORM_TESTING_FD_CAPTURE_H_

#include <cstdio>
#include <string>

namespace dulm::testing {

// From construction until Take() (or destruction), writes to `fd` go to a temporary file
// instead. Stdio buffers are flushed at both ends, so printf output lands on the right side.
// Not thread-safe; the descriptor is the process's, so one capture of a descriptor at a time.
class FdCapture {
 public:
  explicit FdCapture(int fd);
  ~FdCapture();
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Puts the descriptor back and returns everything written to it meanwhile.
  std::string Take();

 private:
  void Restore();
  const int fd_;
  std::FILE* file_;
  int saved_;
};

}  // namespace dulm::testing

#endif  // DULM_PLATFORM_TESTING_FD_CAPTURE_H_
