#include "platform/testing/fd_capture.h"

#include <unistd.h>

namespace dulm::testing {

FdCapture::FdCapture(int fd) : fd_(fd), file_(std::tmpfile()), saved_(::dup(fd)) {
  std::fflush(nullptr);
  if (file_ != nullptr && saved_ >= 0) ::dup2(::fileno(file_), fd_);
}

FdCapture::~FdCapture() {
  Restore();
  if (file_ != nullptr) std::fclose(file_);
}

std::string FdCapture::Take() {
  Restore();
  std::string out;
  if (file_ == nullptr) return out;
  std::rewind(file_);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
  return out;
}

void FdCapture::Restore() {
  if (saved_ < 0) return;
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  saved_ = -1;
}

}  // namespace dulm::testing
