// The cost of a check's removal pass with quarantine against its peer, plain removal, in one
// run, on the file system of a fixture directory (never "/"):
//   quarantine   Quarantine::Remove of N regular files (the record written and synced, the
//                rename into the folder, the folder synced: two fsyncs per file)
//   unlink       RemoveFileNoFollowAt of the same N files, as without quarantine
//   expire       Quarantine::Expire deleting the N quarantined items
// N defaults to 1000, the most a check removes by default. Each figure is the median of the
// rounds, in milliseconds for all N and microseconds per file.
//
// Usage: quarantine_bench [--files N] [--rounds N] [--dir DIR]   (DIR default: a new one in /tmp)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/removal_fixture.h"
#include "platform/env/env.h"
#include "platform/env/remove_nofollow.h"
#include "quarantine/quarantine.h"

namespace {

using dulm::bench::Clock;
using dulm::bench::Median;
using dulm::bench::Ms;
constexpr int64_t kDay = 86400;

std::vector<std::string> Plant(const std::string& root, int n) {
  return dulm::bench::Plant(root, n, 0755, "MZ payload");
}

// Quarantine on the fixture's one file system, moves made at `now`.
dulm::quarantine::Quarantine::Options Options(dulm::env::Env* env, int64_t now) {
  dulm::quarantine::Quarantine::Options o;
  o.env = env;
  o.tops = {"/"};
  o.reported = 1767085200;
  o.now = now;
  o.days = 30;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 1000, rounds = 5;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--files")) files = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
  }
  if (dir.empty()) {
    char tmpl[] = "/tmp/quarantine-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    dir = tmpl;
  }
  if (std::filesystem::equivalent(dir, "/")) return 1;  // never the machine's root
  const int root = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return 1;

  dulm::bench::FixtureEnv env(dir);
  const int64_t now = 1767085200;
  std::vector<double> quarantine_ms, unlink_ms, expire_ms;
  int quarantined = 0;
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::string> paths = Plant(dir, files);
    dulm::quarantine::Quarantine q(Options(&env, now));
    auto t0 = Clock::now();
    for (const std::string& p : paths) {
      quarantined += q.Remove(p, "row").kind == dulm::quarantine::Outcome::Kind::kQuarantined;
    }
    quarantine_ms.push_back(Ms(Clock::now() - t0));

    dulm::quarantine::Quarantine later(Options(&env, now + 31 * kDay));
    t0 = Clock::now();
    later.Expire();
    expire_ms.push_back(Ms(Clock::now() - t0));

    paths = Plant(dir, files);
    t0 = Clock::now();
    for (const std::string& p : paths) (void)dulm::env::RemoveFileNoFollowAt(root, p);
    unlink_ms.push_back(Ms(Clock::now() - t0));
  }
  ::close(root);
  std::filesystem::remove_all(dir);

  std::printf("files=%d rounds=%d quarantined=%d of %d\n", files, rounds, quarantined,
              files * rounds);
  const struct {
    const char* name;
    double ms;
  } rows[] = {{"quarantine", Median(quarantine_ms)},
              {"unlink (peer)", Median(unlink_ms)},
              {"expire", Median(expire_ms)}};
  for (const auto& row : rows) {
    std::printf("%-14s %9.2f ms  %8.1f us/file\n", row.name, row.ms, row.ms * 1000 / files);
  }
  return 0;
}
