// The file-system watch of the agent, measured from outside: the test agent whose watched
// checks are paced one second apart, under bubblewrap, on a tmpfs fixture root in a mount
// namespace of this program's own (run as root), against dulm-oa-dev on 127.0.0.1:18443.
//
//   detection latency  from creating a matching file to the line that starts its check's walk
//                      ("roots: [/]"), over --trials trials, each after the pace has passed
//   churn              the agent's CPU time (user + system) while 100,000 harmless files are
//                      created and removed
//   rest               the agent's CPU time over --rest seconds without events, beside the
//                      same figure for the agent variant without the watch
//
// Usage: watch_bench [--trials N] [--rest SECONDS]

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/agent_env.h"

using namespace dulm::e2e;

namespace {

constexpr char kBlacklist[] =
    R"({"queryDiskIllegalSoftware":{"rows":[{"name":"Watched Tool",)"
    R"("illegalSoftwareName":"dulmwatch-tool.bin","concurrence":"false"}],)"
    R"("results":1},"success":true})";

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Cpu {
  double user = 0, sys = 0;
  double total() const { return user + sys; }
  Cpu operator-(const Cpu& o) const { return {user - o.user, sys - o.sys}; }
};

// User and system CPU seconds of process `pid` (the agent itself, from the pid file).
Cpu CpuOf(const std::string& pid) {
  std::string stat = ReadFile("/proc/" + pid + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {static_cast<double>(utime) / tick, static_cast<double>(stime) / tick};
}

struct Agent {
  Fixture f;
  std::unique_ptr<OaServer> oa;
  std::unique_ptr<Companion> companion;
  std::unique_ptr<Child> child;
  std::string pid;

  bool Start(const std::string& binary) {
    if (::mount("tmpfs", f.root().c_str(), "tmpfs", 0, "size=256m") != 0) return false;
    std::filesystem::create_directories(f.Host("/home/agent/logs"));
    std::filesystem::create_directories(f.Host("/home/agent/run"));
    std::filesystem::create_directories(f.Host("/opt/downloads"));
    f.WriteToken();
    oa = std::make_unique<OaServer>(f, kBlacklist);
    companion = std::make_unique<Companion>(false);
    if (!oa->Ready()) return false;
    child = f.StartAgentWith(binary, {"-config", Fixture::kHome}, {});
    if (!WaitFor([&] { return Count(f.Log(), "DirTime:") >= 2; }, absl::Seconds(30), kPoll))
      return false;
    pid = ReadFile(f.PidFile());
    return true;
  }
  ~Agent() {
    if (child) {
      (void)Http("GET", f.Port(), "/exit");
      (void)child->Wait(10);
    }
    (void)::umount2(f.root().c_str(), MNT_DETACH);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int trials = 20;
  int rest = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--trials") trials = std::atoi(argv[i + 1]);
    if (flag == "--rest") rest = std::atoi(argv[i + 1]);
  }
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "watch_bench: needs root (a mount namespace of its own)\n");
    return 1;
  }

  double rest_without = 0;
  {
    Agent plain;
    if (!plain.Start(DULM_TESTENV_BINARY)) return 1;
    Cpu before = CpuOf(plain.pid);
    std::this_thread::sleep_for(std::chrono::seconds(rest));
    rest_without = (CpuOf(plain.pid) - before).total();
  }

  Agent a;
  if (!a.Start(DULM_TESTENV_WATCH_BINARY)) {
    std::fprintf(stderr, "watch_bench: the agent did not start\n%s", a.f.Log().c_str());
    return 1;
  }
  std::vector<double> latency;
  for (int t = 0; t < trials; ++t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // past the one-second pace
    const size_t walks = Count(a.f.Log(), "roots: [/]");
    const std::string file =
        a.f.Host("/opt/downloads/" + std::to_string(t) + "-dulmwatch-tool.bin");
    double start = Now();
    WriteFile(file, "x");
    if (!WaitFor([&] { return Count(a.f.Log(), "roots: [/]") > walks; }, absl::Seconds(10), kPoll))
      return 1;
    latency.push_back(Now() - start);
    if (!WaitFor([&] { return !Exists(file); }, absl::Seconds(10), kPoll)) return 1;
  }
  std::sort(latency.begin(), latency.end());

  const std::string churn = a.f.Host("/opt/downloads/churn");
  std::filesystem::create_directories(churn);
  Cpu before = CpuOf(a.pid);
  double t0 = Now();
  for (int i = 0; i < 100000; ++i) {
    std::string p = churn + "/file" + std::to_string(i) + ".tmp";
    ::close(::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ::unlink(p.c_str());
  }
  double churn_wall = Now() - t0;
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the reader drains its queue
  Cpu churn_cpu = CpuOf(a.pid) - before;
  bool armed = a.f.Log().find("check armed by file") != std::string::npos;

  before = CpuOf(a.pid);
  std::this_thread::sleep_for(std::chrono::seconds(rest));
  double rest_with = (CpuOf(a.pid) - before).total();

  std::printf("detection latency over %d trials (pace 1 s): median %.1f ms, max %.1f ms\n", trials,
              latency[latency.size() / 2] * 1e3, latency.back() * 1e3);
  std::printf(
      "churn: 100,000 harmless files created and removed in %.2f s: agent CPU %.3f s "
      "(user %.3f s, system %.3f s)%s\n",
      churn_wall, churn_cpu.total(), churn_cpu.user, churn_cpu.sys,
      armed ? " (a check was armed!)" : ", no check armed");
  std::printf("rest: agent CPU over %d s: %.3f s with the watch, %.3f s without\n", rest, rest_with,
              rest_without);
  return 0;
}
