// The cost of the removal pass's protections against its peer, plain removal, in one run, on a
// fixture directory (never "/") holding a copy of a dpkg info directory:
//   protected    RemoveFindings of N regular files: each looked at, the dpkg file lists read
//                once (every line against the findings' names), then removed
//   unlink       RemoveFileNoFollowAt of the same N files, as the removal was before
//   nothing      RemoveFindings of one FIFO, which it keeps: nothing to remove, so the dpkg lists
//                are not read
// Each figure is the median of the rounds, in milliseconds.
//
// Usage: removal_bench [--files N] [--rounds N] [--dpkg DIR]   (DIR default /var/lib/dpkg/info)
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

#include "app/removal.h"
#include "bench/common/removal_fixture.h"
#include "config/config.h"
#include "platform/env/env.h"
#include "platform/env/remove_nofollow.h"

namespace {

using dulm::bench::Clock;
using dulm::bench::Median;
using dulm::bench::Ms;

std::vector<std::string> Plant(const std::string& root, int n) {
  return dulm::bench::Plant(root, n, 0644, "");
}

}  // namespace

int main(int argc, char** argv) {
  int files = 1000, rounds = 7;
  std::string dpkg = "/var/lib/dpkg/info";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
      files = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--dpkg") == 0 && i + 1 < argc) {
      dpkg = argv[++i];
    } else {
      std::fprintf(stderr, "usage: removal_bench [--files N] [--rounds N] [--dpkg DIR]\n");
      return 2;
    }
  }
  if (files < 1 || rounds < 1) return 2;
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/dulm-removal-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string root = tmpl;
  std::error_code ec;
  std::filesystem::create_directories(root + "/var/lib/dpkg", ec);
  std::filesystem::copy(dpkg, root + "/var/lib/dpkg/info",
                        std::filesystem::copy_options::recursive, ec);
  size_t lists = 0, bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(root + "/var/lib/dpkg/info", ec)) {
    if (e.path().extension() == ".list") {
      ++lists;
      bytes += e.file_size();
    }
  }
  dulm::bench::FixtureEnv env(root);
  // The pass's info lines are not part of what is measured (the peer writes none either).
  dulm::config::Log().SetLevel(dulm::log::Level::kError);

  std::vector<double> prot, unlink, nothing;
  bool read_dpkg = false, read_for_nothing = true;
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::string> paths = Plant(root, files);
    dulm::app::RemovalOptions o;
    o.env = &env;
    o.limit = static_cast<uint64_t>(files);
    auto t0 = Clock::now();
    dulm::app::RemovalCounts c = dulm::app::RemoveFindings({{"Tool", paths}}, o);
    prot.push_back(Ms(Clock::now() - t0));
    read_dpkg = c.read_dpkg;
    if (c.removed != static_cast<uint64_t>(files)) {
      std::fprintf(stderr, "removal_bench: removed %llu of %d\n",
                   static_cast<unsigned long long>(c.removed), files);
      return 1;
    }

    paths = Plant(root, files);
    int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    t0 = Clock::now();
    for (const std::string& p : paths) (void)dulm::env::RemoveFileNoFollowAt(root_fd, p, &env);
    unlink.push_back(Ms(Clock::now() - t0));
    ::close(root_fd);

    ::mkfifo((root + "/fifo.exe").c_str(), 0600);
    t0 = Clock::now();
    c = dulm::app::RemoveFindings({{"Tool", {"/fifo.exe"}}}, o);
    nothing.push_back(Ms(Clock::now() - t0));
    read_for_nothing = read_for_nothing && c.read_dpkg;
  }
  std::filesystem::remove_all(root, ec);

  std::printf("dpkg lists: %zu files, %zu bytes (copied from %s); %d files, median of %d rounds\n",
              lists, bytes, dpkg.c_str(), files, rounds);
  std::printf("protected  %8.2f ms  (RemoveFindings; dpkg lists read: %s)\n", Median(prot),
              read_dpkg ? "yes" : "no");
  std::printf("unlink     %8.2f ms  (peer: RemoveFileNoFollowAt of each path)\n", Median(unlink));
  std::printf("nothing    %8.2f ms  (RemoveFindings of one kept FIFO; dpkg lists read: %s)\n",
              Median(nothing), read_for_nothing ? "yes" : "no");
  return 0;
}
