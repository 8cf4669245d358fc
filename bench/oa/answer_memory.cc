// Peak memory of reading one blacklist answer, for answers of up to the 64 MiB cap that the
// OA client accepts: ordinary rows, and answers made to hurt (deep nesting, a flood of "[",
// rows without patterns, the smallest rows that are kept, one huge string, bytes that are not
// UTF-8). Each answer is read in a child process of its own by DecodeBlackList and, as the
// peer, by the ordered JSON document that read answers before (nlohmann::ordered_json::parse);
// the figure is the child's peak resident size beyond what it held before the read, as a
// multiple of the answer's size.
//
//   dulm-answer-memory [MiB]   (default 60)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "oa/black.h"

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

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 60;
  const size_t size = mib << 20;
  struct Case {
    const char* name;
    std::string body;
  };
  std::vector<Case> cases;
  cases.push_back({"ordinary rows", Rows(R"({"name":"Software 12345","illegalSoftwareName":)"
                                         R"("software12345.exe,sw12345.dll","concurrence":"false"})",
                                         size)});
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
