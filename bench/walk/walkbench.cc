// dulm-walkbench [--full] [--threads N] [--normal-priority] [--mounts] BLACKLIST.json ROOT
//
// --mounts: as a check does, read this process's mount table first and pass over what it names
// (app::CheckPassOver; its line goes to standard error); the reading is part of the time.
//
// --normal-priority: the walk at the priority it was started with (for comparison only); without
// it the process first takes the agent's start-up priority (config::LowerSessionPriority: the
// session's group at nice 19 where it leads its session, as under setsid) and walks as a check.
//
// Runs walkDir from ROOT exactly as a check does (count 0, the agent's listing concurrency,
// app::DefaultListingThreads(), unless --threads is given; --threads 1 lists on the walking
// thread alone) against the
// blacklist in BLACKLIST.json, the OA server's JSON form of it. Prints the result map on
// standard output as one JSON object, rows in blacklist order, each name to its list of paths
// (JSON strings, bytes that are not UTF-8 as \ufffd); prints the directories listed, the
// entries seen, the elapsed seconds, the user and system CPU of the walk and the CPU of its
// walking thread (the calling one) alone with the times it blocked and was preempted, the peak
// resident
// memory and the resident memory after the walk on standard error.

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "app/pass_over.h"
#include "app/walker.h"
#include "config/config.h"
#include "config/init.h"
#include "oa/black.h"
#include "platform/jsontext/jsontext.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: dulm-walkbench [--full] [--threads N] [--normal-priority] [--mounts] "
               "BLACKLIST.json ROOT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dulm;
  (void)::mallopt(M_ARENA_MAX, 1);  // as the agent's start-up sets it
  bool full = false;
  bool mounts = false;
  app::WalkOptions options;
  int arg = 1;
  for (; arg < argc && std::strncmp(argv[arg], "--", 2) == 0; ++arg) {
    if (std::strcmp(argv[arg], "--full") == 0) {
      full = true;
    } else if (std::strcmp(argv[arg], "--mounts") == 0) {
      mounts = true;
    } else if (std::strcmp(argv[arg], "--normal-priority") == 0) {
      options.idle_priority = false;  // for comparison only: a check always walks idle
    } else if (std::strcmp(argv[arg], "--threads") == 0 && arg + 1 < argc) {
      options.threads = std::atoi(argv[++arg]);
      if (options.threads < 1) return Usage();
    } else {
      return Usage();
    }
  }
  if (argc - arg != 2) return Usage();
  if (options.idle_priority) config::LowerSessionPriority();
  const std::string black_file = argv[arg], root = argv[arg + 1];

  std::ifstream in(black_file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "dulm-walkbench: cannot read %s\n", black_file.c_str());
    return 1;
  }
  std::stringstream body;
  body << in.rdbuf();
  absl::StatusOr<config::BlackList> black = oa::internal::DecodeBlackList(body.str());
  if (!black.ok()) {
    std::fprintf(stderr, "dulm-walkbench: %s: %s\n", black_file.c_str(),
                 std::string(black.status().message()).c_str());
    return 1;
  }
  auto shared = std::make_shared<const config::BlackList>(*std::move(black));
  config::Get().Black.Set(shared);

  app::ResultMap result;
  app::WalkOptions::Stats stats;
  options.stats = &stats;
  struct rusage before;
  getrusage(RUSAGE_SELF, &before);
  struct rusage walking_before;  // the calling thread is the walking thread
  getrusage(RUSAGE_THREAD, &walking_before);
  const absl::Time start = absl::Now();
  app::PassOver pass_over;
  if (mounts) {
    pass_over = app::CheckPassOver(mounts::MountTable::Read());
    options.pass_over = &pass_over;
  }
  app::walkDir(0, result, root, full, options);
  const double seconds = absl::ToDoubleSeconds(absl::Now() - start);
  struct rusage after;
  getrusage(RUSAGE_SELF, &after);
  struct rusage walking_after;
  getrusage(RUSAGE_THREAD, &walking_after);
  const auto cpu = [](const timeval& a, const timeval& b) {
    return (b.tv_sec - a.tv_sec) + (b.tv_usec - a.tv_usec) / 1e6;
  };
  const double user = cpu(before.ru_utime, after.ru_utime);
  const double sys = cpu(before.ru_stime, after.ru_stime);
  const double walking = cpu(walking_before.ru_utime, walking_after.ru_utime) +
                         cpu(walking_before.ru_stime, walking_after.ru_stime);

  std::string out = "{";
  std::unordered_set<std::string> done;
  for (const config::QdistRow& row : shared->QueryDiskIllegalSoftware.Rows) {
    if (!done.insert(row.Name).second) continue;
    const std::vector<std::string>* paths = result.Find(row.Name);
    if (out.size() > 1) out.push_back(',');
    jsontext::AppendString(&out, row.Name);
    out += ":[";
    for (size_t i = 0; paths != nullptr && i < paths->size(); ++i) {
      if (i > 0) out.push_back(',');
      jsontext::AppendString(&out, (*paths)[i]);
    }
    out.push_back(']');
  }
  out += "}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);

  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  // Resident memory now that the walk is over (what a check keeps afterwards).
  double rss_after_mib = -1;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    long size = 0, resident = 0;
    if (std::fscanf(statm, "%ld %ld", &size, &resident) == 2) {
      rss_after_mib = resident * (sysconf(_SC_PAGESIZE) / 1024.0) / 1024.0;
    }
    std::fclose(statm);
  }
  std::fprintf(stderr,
               "dirs %llu entries %llu seconds %.3f user %.3f sys %.3f user_ns_per_entry %.1f "
               "walking_thread_cpu %.3f walking_thread_waits %ld walking_thread_preempted %ld "
               "threads %d rows %zu maxrss_mib %.1f "
               "rss_after_mib %.1f taken_ready %llu taken_after_wait %llu listed_by_walk %llu\n",
               static_cast<unsigned long long>(stats.dirs),
               static_cast<unsigned long long>(stats.entries), seconds, user, sys,
               stats.entries != 0 ? user * 1e9 / stats.entries : 0.0, walking,
               walking_after.ru_nvcsw - walking_before.ru_nvcsw,
               walking_after.ru_nivcsw - walking_before.ru_nivcsw, stats.threads,
               shared->QueryDiskIllegalSoftware.Rows.size(), ru.ru_maxrss / 1024.0, rss_after_mib,
               static_cast<unsigned long long>(stats.ready),
               static_cast<unsigned long long>(stats.waited),
               static_cast<unsigned long long>(stats.self));
  return 0;
}
