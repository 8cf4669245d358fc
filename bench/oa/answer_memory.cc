// Peak memory of reading one blacklist answer, for answers of up to the 64 MiB cap that the
// OA client accepts: ordinary rows, and answers made to hurt (deep nesting, a flood of "[",
// rows without patterns, the smallest rows that are kept, one huge string, bytes that are not
// UTF-8). Each answer is read in a child process of its own by DecodeBlackList and, as the
// peer, by the ordered JSON document that read answers before (nlohmann::ordered_json::parse);
// the figure is the child's peak resident size beyond what it held before the read, as a
// multiple of the answer's size.
//
// With --agent, the whole fetch path of the agent instead (transfer, decode, the stored "bl"
// record, the log): the test agent runs under bubblewrap on a small fixture root (sandbox.sh)
// against dulm-oa-dev on 127.0.0.1:18443, its first check with a blacklist of one row. Once
// that check has ended, its resident size is "idle"; then the server's answer becomes the
// ordinary rows of MiB and two checks are started one after the other through POST /start.
// For each: the agent's peak resident size during the check (VmHWM, reset before it) above
// idle, as a multiple of the answer, and its resident size 2 s after the check ended, above
// idle. Needs root and the loopback ports 18099 and 18443 free.
//
//   dulm-answer-memory [MiB]           (default 60)
//   dulm-answer-memory --agent [MiB]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "oa/black.h"
#include "tests/e2e/agent_env.h"

namespace {

// VmHWM of this process in KiB.
long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Repeats `row` (joined by ",") inside the rows array until the answer is about `size` bytes.
std::string Rows(const std::string& row, size_t size) {
  std::string s = R"({"queryDiskIllegalSoftware":{"rows":[)";
  s.reserve(size + row.size() + 64);
  while (s.size() + row.size() + 40 < size) {
    s += row;
    s += ',';
  }
  s += row;
  s += R"(],"results":1},"success":true})";
  return s;
}

// Runs `read` on the answer in a child; prints the child's peak growth over the answer's size.
void Measure(const char* reader, const std::string& body,
             const std::function<std::string(const std::string&)>& read) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    // Touch the answer's pages first, so that only the read's own memory counts.
    volatile char sink = 0;
    for (size_t i = 0; i < body.size(); i += 4096) sink = sink + body[i];
    const long before = PeakKiB();
    const std::string outcome = read(body);
    const long after = PeakKiB();
    const double ratio = static_cast<double>(after - before) * 1024 / static_cast<double>(body.size());
    std::printf("  %-22s peak +%7ld KiB = %6.2f x answer   %s\n", reader, after - before, ratio,
                outcome.c_str());
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) std::printf("  %-22s ended by signal %d\n", reader, WTERMSIG(status));
}

// The ordinary rows of the first case, about `size` bytes.
std::string OrdinaryRows(size_t size) {
  return Rows(R"({"name":"Software 12345","illegalSoftwareName":)"
              R"("software12345.exe,sw12345.dll","concurrence":"false"})",
              size);
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
long StatusKiB(const std::string& pid, const std::string& field) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

int MeasureAgent(size_t size) {
  using namespace dulm::e2e;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "dulm-answer-memory --agent: needs root (bubblewrap)\n");
    return 1;
  }
  Fixture f;
  f.WriteToken();
  OaServer oa(f, R"({"queryDiskIllegalSoftware":{"rows":[{"name":"One",)"
                 R"("illegalSoftwareName":"one.exe","concurrence":"false"}],)"
                 R"("results":1},"success":true})");
  Companion companion(/*hold=*/false);
  if (!oa.Ready() || !companion.Listening()) {
    std::fprintf(stderr, "dulm-answer-memory: 127.0.0.1:18443 or :18099 is taken\n");
    return 1;
  }
  std::unique_ptr<Child> agent = f.StartAgent({"-config", Fixture::kHome});
  const auto checked = [&](size_t n) {
    return WaitFor([&] { return Count(f.Log(), "check summary:") >= n; }, absl::Seconds(120),
                   kPoll) &&
           WaitFor([&] {
             return Http("GET", f.Port(), "/status").body == R"({"code":200,"status":0})";
           }, absl::Seconds(30), kPoll);
  };
  if (!checked(1)) {
    std::fprintf(stderr, "dulm-answer-memory: the first check did not end\n%s", f.Log().c_str());
    return 1;
  }
  const std::string pid = ReadFile(f.PidFile());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long idle = StatusKiB(pid, "VmRSS");

  const std::string answer = OrdinaryRows(size);
  WriteFile(f.dir() + "/blacklist.json", answer);  // read anew for every request
  const double mb = static_cast<double>(answer.size()) / 1e6;
  const auto in_mb = [](long kib) { return static_cast<double>(kib) * 1024 / 1e6; };
  std::printf("the agent's fetch path, %.1f MB answer (ordinary rows); idle %.1f MB; target: "
              "peak at most idle + 3 x answer, 2 s after within 10 %% of idle\n",
              mb, in_mb(idle));
  for (size_t check = 2; check <= 3; ++check) {
    WriteFile("/proc/" + pid + "/clear_refs", "5");  // resets VmHWM
    if (Http("POST", f.Port(), "/start").status != 200 || !checked(check)) {
      std::fprintf(stderr, "dulm-answer-memory: check %zu did not end\n", check);
      return 1;
    }
    const long peak = StatusKiB(pid, "VmHWM");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long after = StatusKiB(pid, "VmRSS");
    std::printf("  check %zu: peak %.1f MB = idle + %.2f x answer; 2 s after: %.1f MB = idle + "
                "%.1f MB (%+.0f %%)\n",
                check - 1, in_mb(peak), in_mb(peak - idle) / mb, in_mb(after),
                in_mb(after - idle), 100.0 * static_cast<double>(after - idle) / idle);
  }
  const bool fetched = Count(f.Log(), "GetBlackList") == 0;
  std::printf("  %s\n", fetched ? "both answers fetched and decoded" : "a fetch failed: see the log");
  (void)Http("GET", f.Port(), "/exit");
  (void)agent->Wait(10);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--agent") {
    const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 60;
    return MeasureAgent(mib << 20);
  }
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 60;
  const size_t size = mib << 20;
  struct Case {
    const char* name;
    std::string body;
  };
  std::vector<Case> cases;
  cases.push_back({"ordinary rows", OrdinaryRows(size)});
  cases.push_back({"[ flood", std::string(size, '[')});
  cases.push_back({"100,000 deep", "{\"x\":" + std::string(100000, '[') +
                                       std::string(100000, ']') + ",\"success\":true}"});
  cases.push_back({"rows {}", Rows("{}", size)});
  cases.push_back({"smallest kept rows", Rows(R"({"illegalSoftwareName":"a"})", size)});
  cases.push_back({"one huge name", Rows("{\"illegalSoftwareName\":\"a\",\"name\":\"" +
                                             std::string(size - 100, 'n') + "\"}",
                                         size)});
  cases.push_back({"huge name not UTF-8", Rows("{\"illegalSoftwareName\":\"a\",\"name\":\"" +
                                                   std::string(size - 100, '\xff') + "\"}",
                                               size)});

  std::printf("answer memory, %zu MiB answers; peer: nlohmann::ordered_json::parse\n", mib);
  for (const Case& c : cases) {
    std::printf("%s (%zu bytes)\n", c.name, c.body.size());
    Measure("DecodeBlackList", c.body, [](const std::string& body) {
      absl::StatusOr<dulm::config::BlackList> bl = dulm::oa::internal::DecodeBlackList(body);
      if (!bl.ok()) return std::string(bl.status().message()).substr(0, 60);
      return std::to_string(bl->QueryDiskIllegalSoftware.Rows.size()) + " rows";
    });
    Measure("ordered_json::parse", c.body, [](const std::string& body) {
      nlohmann::ordered_json doc = nlohmann::ordered_json::parse(body, nullptr, false);
      return std::string(doc.is_discarded() ? "discarded" : "parsed");
    });
  }
  return 0;
}
