// GET /status of the control server under wrk with 64 connections for 10 s.
//
//   http_status_bench [seconds] [--check-flood]
// Starts the control server as a process of its own (agent_for_test, no companion program,
// a first check that never ends), reads its RSS and thread count at idle, runs wrk while
// sampling both every 100 ms, and prints wrk's requests per second and 99th-percentile
// latency with the peaks seen under load, then wrk's own report and command line.
//
// With --check-flood, wrk floods POST /check instead (every request logs its caller's uid)
// while this program asks GET /status as the companion would, one request every 10 ms on a
// connection of its own each, and prints /check's requests per second beside /status's
// median and largest latency and its failures, and how many caller lines said uid=?. Run it
// under tests/package's dulm-restricted to see it under the unit's restrictions, and with
// dulm-restricted --no-netlink as under a unit without AF_NETLINK.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "http/test_client.h"
#include "http/test_support.h"
#include "utils/file_read.h"

namespace {

// The rest of the line after `key` in `text`, trimmed; "" when absent.
std::string After(const std::string& text, const std::string& key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  size_t end = text.find('\n', at);
  std::string value = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  size_t first = value.find_first_not_of(" \t");
  return first == std::string::npos ? "" : value.substr(first);
}

}  // namespace

// wrk POST /check while the companion asks GET /status; see the top of the file.
int CheckFlood(int seconds) {
  using namespace dulm::http::testing;  // NOLINT
  AgentProcess agent(FreePort(20000, 29999), "block");
  const uint16_t port = agent.WaitServing();
  if (port == 0) {
    std::cerr << "the agent did not serve:\n" << agent.Output();
    return 1;
  }
  const std::string script = agent.home().path() + "/post.lua";
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    if (f == nullptr) return 1;
    std::fputs("wrk.method = \"POST\"\n", f);
    std::fclose(f);
  }
  std::vector<std::string> wrk = {"/usr/bin/wrk", "-t2", "-c64", absl::StrCat("-d", seconds, "s"),
                                  "-s", script,
                                  absl::StrCat("http://127.0.0.1:", port, "/check")};
  const std::string command = absl::StrJoin(wrk, " ");
  const std::string out = agent.home().path() + "/wrk.txt";
  std::atomic<bool> running{true};
  std::vector<double> latencies_ms;
  int failures = 0;
  std::thread companion([&] {
    while (running.load()) {
      const absl::Time start = absl::Now();
      absl::StatusOr<Reply> r = Exchange(port, Request("GET", "/status"), absl::Seconds(5));
      if (!r.ok() || r->status != 200) ++failures;
      latencies_ms.push_back(absl::ToDoubleMilliseconds(absl::Now() - start));
      absl::SleepFor(absl::Milliseconds(10));
    }
  });
  const int status = RunProgram(wrk, out, "", absl::Seconds(seconds + 30));
  running.store(false);
  companion.join();
  const std::string report = dulm::utils::FileReadBytes(out);
  if (status != 0) {
    std::cerr << "wrk failed (" << status << "):\n" << report;
    return 1;
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  const std::string log = agent.Output();
  size_t lines = 0, late = 0;
  for (size_t at = 0; (at = log.find("path=/check ", at)) != std::string::npos; ++at) {
    ++lines;
    const size_t end = log.find('\n', at);
    if (end != std::string::npos && end >= 6 && log.compare(end - 6, 6, "uid=?\"") == 0) ++late;
  }
  std::cout << "POST /check flooded by wrk (64 connections, " << seconds << " s), GET /status "
            << "every 10 ms beside it\n"
            << "  /check requests/s " << After(report, "Requests/sec:") << "\n"
            << "  /status latency   median "
            << (latencies_ms.empty() ? 0 : latencies_ms[latencies_ms.size() / 2]) << " ms, max "
            << (latencies_ms.empty() ? 0 : latencies_ms.back()) << " ms over "
            << latencies_ms.size() << " requests, " << failures << " failed\n"
            << "  caller lines      " << lines << ", of them uid=? " << late << "\n"
            << "peer: " << command << "\n"
            << report;
  return 0;
}

int main(int argc, char** argv) {
  using namespace dulm::http::testing;  // NOLINT
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (argc > 2 && std::string(argv[2]) == "--check-flood") return CheckFlood(seconds);
  AgentProcess agent(FreePort(20000, 29999), "block");
  const uint16_t port = agent.WaitServing();
  if (port == 0) {
    std::cerr << "the agent did not serve:\n" << agent.Output();
    return 1;
  }
  // Settle: the first request and a moment of quiet.
  (void)Exchange(port, Request("GET", "/status"));
  absl::SleepFor(absl::Seconds(1));
  const int64_t idle_rss = agent.RssKiB();
  const int idle_threads = agent.Threads();

  std::vector<std::string> wrk = {"/usr/bin/wrk",
                                  "-t2",
                                  "-c64",
                                  absl::StrCat("-d", seconds, "s"),
                                  "--latency",
                                  absl::StrCat("http://127.0.0.1:", port, "/status")};
  const std::string command = absl::StrJoin(wrk, " ");
  const std::string out = agent.home().path() + "/wrk.txt";

  std::atomic<bool> running{true};
  int64_t peak_rss = idle_rss;
  int peak_threads = idle_threads;
  std::thread sampler([&] {
    while (running.load()) {
      peak_rss = std::max(peak_rss, agent.RssKiB());
      peak_threads = std::max(peak_threads, agent.Threads());
      absl::SleepFor(absl::Milliseconds(100));
    }
  });
  const int status = RunProgram(wrk, out, "", absl::Seconds(seconds + 30));
  running.store(false);
  sampler.join();
  const int64_t after_rss = agent.RssKiB();
  const std::string report = dulm::utils::FileReadBytes(out);
  if (status != 0) {
    std::cerr << "wrk failed (" << status << "):\n" << report;
    return 1;
  }

  std::cout << "GET /status, 64 connections, " << seconds << " s\n"
            << "  requests/s        " << After(report, "Requests/sec:") << "\n"
            << "  latency p99       " << After(report, " 99%") << "\n"
            << "  latency p50       " << After(report, " 50%") << "\n"
            << "  errors            "
            << (After(report, "Socket errors:").empty() ? "none"
                                                        : After(report, "Socket errors:"))
            << (After(report, "Non-2xx or 3xx responses:").empty()
                    ? ""
                    : ", non-2xx " + After(report, "Non-2xx or 3xx responses:"))
            << "\n"
            << "  agent RSS KiB     idle " << idle_rss << ", peak under load " << peak_rss
            << ", after " << after_rss << "\n"
            << "  agent threads     idle " << idle_threads << ", peak under load "
            << peak_threads << "\n"
            << "peer: " << command << "\n"
            << report;
  return 0;
}
