// Sets one environment variable for a scope and puts the old value back at its end.
#ifndef DULM_PLATFORM_TESTING_SCOPED_ENV_H_
#define DULM_PLATFORM_TESTING_SCOPED_ENV_H_

#include <optional>
#include <string>

namespace dulm::testing {

// Not thread-safe: for tests whose process runs no other thread while the variable changes.
class ScopedEnv {
 public:
  // A null value unsets the variable.
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace dulm::testing

#endif  // DULM_PLATFORM_TESTING_SCOPED_ENV_H_
