// What the removal and quarantine benchmarks share: a fixture directory standing for "/", the
// files they plant in it, and how they report times.

#ifndef DULM_BENCH_COMMON_REMOVAL_FIXTURE_H_
#define DULM_BENCH_COMMON_REMOVAL_FIXTURE_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/env/env.h"

namespace dulm::bench {

using Clock = std::chrono::steady_clock;

// The default Env with the fixture directory as its "/".
class FixtureEnv : public env::EnvWrapper {
 public:
  explicit FixtureEnv(std::string root) : EnvWrapper(env::Env::Default()), root_(std::move(root)) {}
  std::string FsRoot() override { return root_; }

 private:
  std::string root_;
};

// N files with `content` and `mode` under 10 directories of a user's home in the fixture root
// (where matches are removed); their paths as the walk would give them.
inline std::vector<std::string> Plant(const std::string& root, int n, mode_t mode,
                                      const std::string& content) {
  std::vector<std::string> paths;
  ::mkdir((root + "/home").c_str(), 0755);
  ::mkdir((root + "/home/u").c_str(), 0755);
  for (int i = 0; i < n; ++i) {
    const std::string dir = "/home/u/d" + std::to_string(i % 10);
    ::mkdir((root + dir).c_str(), 0755);
    const std::string path = dir + "/tool-" + std::to_string(i) + ".exe";
    int fd = ::open((root + path).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || ::write(fd, content.data(), content.size()) !=
                      static_cast<ssize_t>(content.size())) {
      std::perror(path.c_str());
    }
    if (fd >= 0) ::close(fd);
    paths.push_back(path);
  }
  return paths;
}

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace dulm::bench

#endif  // DULM_BENCH_COMMON_REMOVAL_FIXTURE_H_
