// The file-system watch of the agent, measured from outside: the test agent whose watched
// checks are paced one second apart, under bubblewrap, on a tmpfs fixture root in a mount
// namespace of this program's own (run as root), against dulm-oa-dev on 127.0.0.1:18443.
//
// Four agents in turn, one per blacklist: 10 or 10,000 rows, each without and with a row whose
// pattern holds "/" (bin/dulmwatch-path.bin). For each:
//
//   detection latency  from the change to the line that starts its check's walk ("roots:
//                      [/]"), over --trials trials each, every trial after the pace (1 s,
//                      spread +-20 %) has passed; it includes the random delay the agent
//                      puts after the gathering time so that a fleet does not check at once
//                      (0 to 200 ms at this pace, 100 ms on average):
//                        create    a matching file is created
//                        rename    a harmless file is renamed to a matching name
//                        moved in  a directory holding a match deeper down is moved in (made
//                                  before the agent started, in a hidden directory)
//                        mount     a tmpfs is mounted (it reaches the sandbox by propagation)
//   churn              the agent's CPU time (user + system) as a share of the churn's own,
//                      each run by a child process whose CPU time wait4 gives:
//                        untar     tar -xf of an archive of 200,000 empty files (the peer's
//                                  command is printed)
//                        creates   1,000,000 harmless files created and removed
//
// Then the agent's CPU over --rest seconds without events, beside the same figure for the
// agent variant without the watch.
//
// Usage: scripts/test-netns build/bench/watch/watch_bench [--trials N] [--rest SECONDS]

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/agent_env.h"

using namespace dulm::e2e;

namespace {

constexpr char kTarget[] = "dulmwatch-tool.bin";

// A blacklist of `rows` rows: the target's, the others' that match nothing here, and with
// `slash` one whose pattern holds "/".
std::string Blacklist(int rows, bool slash) {
  std::string out = R"({"queryDiskIllegalSoftware":{"rows":[)";
  out += R"({"name":"Watched Tool","illegalSoftwareName":"dulmwatch-tool.bin","concurrence":"false"})";
  for (int i = 1; i < rows - (slash ? 1 : 0); ++i) {
    out += R"(,{"name":"Other )" + std::to_string(i) + R"(","illegalSoftwareName":"other-)" +
           std::to_string(i) + R"(.exe","concurrence":"false"})";
  }
  if (slash) {
    out += R"(,{"name":"Path Tool","illegalSoftwareName":"bin/dulmwatch-path.bin",)"
           R"("concurrence":"false"})";
  }
  out += R"(],"results":)" + std::to_string(rows) + R"(},"success":true})";
  return out;
}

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

// Runs `work` in a child process; its CPU time, or a negative total when it failed.
Cpu InChild(const std::function<int()>& work) {
  pid_t pid = ::fork();
  if (pid < 0) return {-1, 0};
  if (pid == 0) ::_exit(work());
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {-1, 0};
  }
  auto sec = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return {sec(ru.ru_utime), sec(ru.ru_stime)};
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

struct Agent {
  Fixture f;
  std::unique_ptr<OaServer> oa;
  std::unique_ptr<Companion> companion;
  std::unique_ptr<Child> child;
  std::string pid;
  bool mounted = false;

  // Starts `binary` with `blacklist`; `staged` directories that each hold a match deeper down
  // are made first, in a hidden directory that a check that is not full passes over.
  bool Start(const std::string& binary, const std::string& blacklist, int staged) {
    if (::mount("tmpfs", f.root().c_str(), "tmpfs", 0, "size=1g,nr_inodes=4m") != 0) return false;
    mounted = true;
    // Mounts below the root reach the sandbox (bubblewrap makes its copy a slave of it).
    if (::mount(nullptr, f.root().c_str(), nullptr, MS_SHARED, nullptr) != 0) return false;
    for (const char* d : {"/home/agent/logs", "/home/agent/run", "/opt/downloads", "/media"}) {
      std::filesystem::create_directories(f.Host(d));
    }
    for (int t = 0; t < staged; ++t) {
      const std::string d = f.Host("/home/u/.stage/d" + std::to_string(t));
      std::filesystem::create_directories(d + "/lib");
      std::filesystem::create_directories(d + "/bin");
      WriteFile(d + "/lib/libx.so", "x");
      WriteFile(d + "/bin/" + kTarget, "x");
    }
    f.WriteToken();
    oa = std::make_unique<OaServer>(f, blacklist);
    companion = std::make_unique<Companion>(false);
    if (!oa->Ready()) return false;
    child = f.StartAgentWith(binary, {"-config", Fixture::kHome}, {});
    if (!WaitFor([&] { return Count(f.Log(), "DirTime:") >= 2; }, absl::Seconds(60), kPoll)) {
      return false;
    }
    pid = ReadFile(f.PidFile());
    return true;
  }
  ~Agent() {
    if (child) {
      (void)Http("GET", f.Port(), "/exit");
      (void)child->Wait(10);
    }
    if (mounted) (void)::umount2(f.root().c_str(), MNT_DETACH);
  }

  size_t Walks() const { return Count(f.Log(), "roots: [/]"); }

  // Seconds from `change` to the start of the walk of the check it arms; negative when none
  // came within 10 s. Waits past the pace first, and after the check for `gone` to go.
  double Latency(const std::function<bool()>& change, const std::string& gone = "") {
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // past the pace's +20 %
    const size_t walks = Walks();
    const double start = Now();
    if (!change()) return -1;
    if (!WaitFor([&] { return Walks() > walks; }, absl::Seconds(10), absl::Milliseconds(2))) {
      return -1;
    }
    const double took = Now() - start;
    if (!gone.empty() && !WaitFor([&] { return !Exists(gone); }, absl::Seconds(10), kPoll)) {
      return -1;
    }
    // The check's end, so that the next trial's pace counts from it.
    (void)WaitFor([&] { return Count(f.Log(), "check summary:") >= walks + 1; },
                  absl::Seconds(10), kPoll);
    return took;
  }

  // The agent's CPU while `churn` runs in a child, and until the agent has drained its queue.
  Cpu During(const std::function<Cpu()>& churn, Cpu* own) {
    const Cpu before = CpuOf(pid);
    *own = churn();
    // Drained: no CPU time added over 300 ms (the clock ticks at 10 ms), within 10 s.
    Cpu last = CpuOf(pid);
    for (int i = 0; i < 33; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      Cpu now = CpuOf(pid);
      if (now.total() == last.total()) break;
      last = now;
    }
    return last - before;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int trials = 10;
  int rest = 30;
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

  // The archive: 200,000 empty files in 200 directories, made on a tmpfs of this program's own.
  dulm::testing::TempDir work("dulm-watch-bench");
  if (::mount("tmpfs", work.path().c_str(), "tmpfs", 0, "size=1g,nr_inodes=1m") != 0) {
    std::fprintf(stderr, "watch_bench: cannot mount a tmpfs\n");
    return 1;
  }
  const std::string archive = work.path() + "/tree.tar";
  for (int d = 0; d < 200; ++d) {
    const std::string dir = work.path() + "/tree/pkg" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 1000; ++i) {
      ::close(::open((dir + "/f" + std::to_string(i) + ".o").c_str(),
                     O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
  }
  const std::string pack = "tar -cf " + archive + " -C " + work.path() + " tree";
  if (std::system(pack.c_str()) != 0) return 1;
  std::filesystem::remove_all(work.path() + "/tree");

  std::printf("pace 1 s; each start 0 to 200 ms after the gathering time (the fleet's spread); "
              "%d trials per latency; medians, maxima in brackets; peer: tar -xf %s\n",
              trials, archive.c_str());
  for (int rows : {10, 10000}) {
    for (bool slash : {false, true}) {
      Agent a;
      if (!a.Start(DULM_TESTENV_WATCH_BINARY, Blacklist(rows, slash), trials)) {
        std::fprintf(stderr, "watch_bench: the agent did not start\n%s", a.f.Log().c_str());
        return 1;
      }
      std::vector<double> create, rename, moved, mount;
      for (int t = 0; t < trials; ++t) {
        const std::string file = a.f.Host("/opt/downloads/c" + std::to_string(t) + "-" + kTarget);
        create.push_back(a.Latency([&] { WriteFile(file, "x"); return true; }, file));
        const std::string part = a.f.Host("/opt/downloads/r" + std::to_string(t) + ".part");
        const std::string named = a.f.Host("/opt/downloads/r" + std::to_string(t) + "-" + kTarget);
        WriteFile(part, "x");
        rename.push_back(a.Latency(
            [&] { return ::rename(part.c_str(), named.c_str()) == 0; }, named));
        const std::string from = a.f.Host("/home/u/.stage/d" + std::to_string(t));
        const std::string to = a.f.Host("/opt/downloads/d" + std::to_string(t));
        moved.push_back(a.Latency([&] { return ::rename(from.c_str(), to.c_str()) == 0; },
                                  to + "/bin/" + kTarget));
        const std::string point = a.f.Host("/media/u" + std::to_string(t));
        std::filesystem::create_directories(point);
        mount.push_back(a.Latency([&] {
          return ::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") == 0;
        }));
        (void)::umount2(point.c_str(), MNT_DETACH);
      }
      auto failed = [](const std::vector<double>& v) {
        return std::any_of(v.begin(), v.end(), [](double x) { return x < 0; });
      };
      if (failed(create) || failed(rename) || failed(moved) || failed(mount)) {
        std::fprintf(stderr, "watch_bench: a change started no check\n%s", a.f.Log().c_str());
        return 1;
      }

      Cpu untar_own, creates_own;
      const std::string untar_dir = a.f.Host("/opt/downloads/untar");
      std::filesystem::create_directories(untar_dir);
      const Cpu untar = a.During(
          [&] {
            return InChild([&] {
              ::execlp("tar", "tar", "-xf", archive.c_str(), "-C", untar_dir.c_str(), nullptr);
              return 127;
            });
          },
          &untar_own);
      std::filesystem::remove_all(untar_dir);
      const std::string churn = a.f.Host("/opt/downloads/churn");
      std::filesystem::create_directories(churn);
      const Cpu creates = a.During(
          [&] {
            return InChild([&] {
              for (int i = 0; i < 1000000; ++i) {
                const std::string p = churn + "/file" + std::to_string(i) + ".tmp";
                ::close(::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
                ::unlink(p.c_str());
              }
              return 0;
            });
          },
          &creates_own);
      if (untar_own.total() < 0 || creates_own.total() < 0) return 1;
      const bool armed = a.f.Log().find("armed by f") != std::string::npos ||
                         a.f.Log().find("armed by tree") != std::string::npos;

      std::printf("%5d rows%s:\n", rows, slash ? ", one pattern with \"/\"" : "");
      std::printf("  latency: create %.0f ms (%.0f), rename %.0f ms (%.0f), moved in %.0f ms (%.0f), "
                  "mount %.0f ms (%.0f)\n",
                  Median(create) * 1e3, Max(create) * 1e3, Median(rename) * 1e3, Max(rename) * 1e3,
                  Median(moved) * 1e3, Max(moved) * 1e3, Median(mount) * 1e3, Max(mount) * 1e3);
      std::printf("  untar of 200,000 files: tar CPU %.3f s, agent CPU %.3f s (user %.3f, system "
                  "%.3f) = %.1f %%\n",
                  untar_own.total(), untar.total(), untar.user, untar.sys,
                  100 * untar.total() / untar_own.total());
      std::printf("  1,000,000 creates: churn CPU %.3f s, agent CPU %.3f s (user %.3f, system "
                  "%.3f) = %.1f %%%s\n",
                  creates_own.total(), creates.total(), creates.user, creates.sys,
                  100 * creates.total() / creates_own.total(),
                  armed ? " (a harmless name armed a check!)" : "");
      std::fflush(stdout);
    }
  }

  double rest_without = 0, rest_with = 0;
  {
    Agent plain;
    if (!plain.Start(DULM_TESTENV_BINARY, Blacklist(10, false), 0)) return 1;
    Cpu before = CpuOf(plain.pid);
    std::this_thread::sleep_for(std::chrono::seconds(rest));
    rest_without = (CpuOf(plain.pid) - before).total();
  }
  {
    Agent watching;
    if (!watching.Start(DULM_TESTENV_WATCH_BINARY, Blacklist(10, false), 0)) return 1;
    Cpu before = CpuOf(watching.pid);
    std::this_thread::sleep_for(std::chrono::seconds(rest));
    rest_with = (CpuOf(watching.pid) - before).total();
  }
  std::printf("rest: agent CPU over %d s: %.3f s with the watch, %.3f s without\n", rest, rest_with,
              rest_without);
  (void)::umount2(work.path().c_str(), MNT_DETACH);
  return 0;
}
