/*
 * Saves a variable's old value before changing it and restores it on destruction, keeping unset
 * apart from empty.
 */
#include "platform/testing/scoped_env.h"

#include <cstdlib>
#include <utility>

namespace dulm::testing {

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // Copied at once, since the change below may invalidate getenv's pointer.
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value == nullptr) {
    ::unsetenv(name_.c_str());
  } else {
    ::setenv(name_.c_str(), value, 1);
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace dulm::testing
