// dulm-fleet-sim: a fleet of agents against one OA server, on a simulated clock.
//
// Each machine plans its checks with the agent's own planning (oa/pacing.h: the retry
// delay, the server's Retry-After, the event checks' pace and the spread of their starts;
// service's RandomFirstDelay for the first scheduled check), or, with --policy before, as the
// agent planned before those (the next scheduled check a period after the last, event checks
// at a fixed pace, every check fetching the blacklist, no Retry-After). The server answers up to --capacity requests a
// second and 503 with Retry-After 30 above that; while it is down it refuses connections.
//
// usage: dulm-fleet-sim --scenario day|recreate|outage|boot [--machines N] [--capacity R]
//                       [--policy after|before] [--seed S]
//   day       an ordinary day: the daily schedule and 3 arrivals of forbidden files per machine
//   recreate  a common name re-created on every machine every 10 s, for 2 hours
//   outage    the server down (connection refused) for 1 hour, then back; 6 hours
//   boot      80 % of the machines are laptops booting between 08:45 and 09:15, offline for
//             their first 2 to 10 minutes; 3 hours
// Prints requests per second (mean, p99, peak) over the scenario and over its part the targets
// speak of, the share of machines enforcing (last report accepted), and the delay from the
// arrival of a file to its removal (median, p99).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "oa/pacing.h"

namespace {

using dulm::oa::CheckOutcome;
using dulm::oa::EventPace;
using dulm::oa::RetryDelay;
using dulm::oa::HoldUntil;

constexpr absl::Duration kPeriod = absl::Hours(24);
constexpr absl::Duration kEventBase = absl::Seconds(60);
constexpr absl::Duration kGather = absl::Milliseconds(20);
constexpr absl::Duration kWalk = absl::Seconds(5);  // from the fetch to the upload
constexpr absl::Duration kReuse = absl::Minutes(10);
constexpr absl::Duration kBusyRetryAfter = absl::Seconds(30);
constexpr char kName[] = "/home/user/.cache/common-forbidden.exe";

struct Options {
  std::string scenario;
  int machines = 10000;
  int capacity = 200;
  bool after = true;
  uint64_t seed = 1;
};

// The server: requests counted per second of simulated time.
class Server {
 public:
  enum Answer { kOk, kBusy, kRefused };
  explicit Server(int capacity) : capacity_(capacity) {}
  void SetDown(absl::Time from, absl::Time to) {
    down_from_ = from;
    down_to_ = to;
  }
  Answer Request(absl::Time at) {
    if (at >= down_from_ && at < down_to_) return kRefused;
    int& n = per_second_[absl::ToUnixSeconds(at)];
    ++n;
    return n > capacity_ ? kBusy : kOk;
  }
  // Mean, p99 and peak of the requests per second in [from, to).
  void Report(const char* what, absl::Time from, absl::Time to) const {
    std::vector<int> counts;
    for (int64_t s = absl::ToUnixSeconds(from); s < absl::ToUnixSeconds(to); ++s) {
      auto it = per_second_.find(s);
      counts.push_back(it == per_second_.end() ? 0 : it->second);
    }
    if (counts.empty()) return;
    double sum = 0;
    for (int c : counts) sum += c;
    std::vector<int> sorted = counts;
    std::sort(sorted.begin(), sorted.end());
    std::printf("  requests/s %-28s mean %8.1f  p99 %6d  peak %6d\n", what, sum / counts.size(),
                sorted[static_cast<size_t>(0.99 * (sorted.size() - 1))], sorted.back());
  }

 private:
  const int capacity_;
  std::map<int64_t, int> per_second_;
  absl::Time down_from_ = absl::InfiniteFuture(), down_to_ = absl::InfiniteFuture();
};

struct Machine {
  Machine() : retry(kPeriod), pace(kEventBase) {}
  RetryDelay retry;
  absl::Time open_at = absl::InfinitePast();  // the server's Retry-After
  EventPace pace;
  absl::Time online_at = absl::InfinitePast();
  absl::Time booted_at = absl::InfinitePast();
  absl::Time fetched_at = absl::InfinitePast();
  absl::Time enforcing_since = absl::InfinitePast();  // last report accepted from then on
  bool enforcing = true;
  bool running = false;
  bool armed = false;
  absl::Time armed_at;
  bool scheduled_waiting = false;  // a scheduled check came while another ran
  // The schedule's next check: its time and generation (older events are stale), and whether
  // it is a retry brought forward by a failed check.
  absl::Time next_scheduled = absl::InfiniteFuture();
  uint64_t schedule_gen = 0;
  bool retrying = false;
  absl::Time last_armed_end = absl::InfinitePast();
  // Files that arrived and are not removed yet: their arrival times.
  std::vector<absl::Time> present;
  bool recreating = false;  // the program that re-creates kName runs here
};

enum class Kind { kScheduled, kArmedStart, kCheckEnd, kArrival, kRecreate, kBoot };

struct Event {
  Event(absl::Time at, Kind kind, int machine) : at(at), kind(kind), machine(machine) {}
  absl::Time at;
  Kind kind;
  int machine;
  bool armed_check = false;  // for kCheckEnd
  bool scheduled = false;    // for kCheckEnd: the schedule's own check
  uint64_t gen = 0;          // for kScheduled
  bool ok = false;           // for kCheckEnd: the report was accepted
  bool fetch_failed = false;
  absl::Time started;        // for kCheckEnd
  bool operator>(const Event& o) const { return at > o.at; }
};

class Fleet {
 public:
  Fleet(const Options& o, absl::Time start)
      : o_(o), start_(start), server_(o.capacity), machines_(o.machines), rng_(o.seed) {}

  Server& server() { return server_; }
  std::vector<Machine>& machines() { return machines_; }
  void Push(Event e) { queue_.push(e); }
  double Uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }

  // The agent starts on machine m at `at`: a check at once, the schedule's first at a random
  // moment within the period.
  void Boot(int m, absl::Time at) {
    machines_[m].booted_at = at;
    StartCheck(m, at, false, false);
    Schedule(m, at + FirstDelay(), false);
  }

  // Plans machine m's next scheduled check at `at`.
  void Schedule(int m, absl::Time at, bool retry) {
    Machine& mc = machines_[m];
    mc.next_scheduled = at;
    mc.retrying = retry;
    Event e(at, Kind::kScheduled, m);
    e.gen = ++mc.schedule_gen;
    Push(e);
  }

  void Run(absl::Time end) {
    while (!queue_.empty() && queue_.top().at < end) {
      Event e = queue_.top();
      queue_.pop();
      Handle(e);
    }
  }

  std::vector<double>& removal_delays() { return removal_delays_; }
  std::vector<double>& enforcing_delays() { return enforcing_delays_; }

 private:
  absl::Duration FirstDelay() {
    // RandomFirstDelay's rule (1 s to the period, whole seconds), on the simulation's numbers.
    return absl::Seconds(std::uniform_int_distribution<int64_t>(1, absl::ToInt64Seconds(kPeriod))(rng_));
  }

  // One request of machine m at `at`: true when the server answered it.
  bool Request(Machine& mc, absl::Time at) {
    if (at < mc.online_at) return false;  // no network
    if (o_.after && at < mc.open_at) return false;  // not sent
    switch (server_.Request(at)) {
      case Server::kOk:
        return true;
      case Server::kBusy:
        if (o_.after) mc.open_at = HoldUntil(mc.open_at, at, kBusyRetryAfter, kPeriod);
        return false;
      case Server::kRefused:
        return false;
    }
    return false;
  }

  void StartCheck(int m, absl::Time at, bool armed, bool scheduled) {
    Machine& mc = machines_[m];
    mc.running = true;
    bool fetch_failed = false;
    if (armed) mc.pace.Started();
    const bool reuse = o_.after && armed && at - mc.fetched_at <= kReuse;
    if (!reuse) {
      if (Request(mc, at)) {
        mc.fetched_at = at;
      } else {
        fetch_failed = true;
      }
    }
    const bool ok = Request(mc, at + kWalk);
    Event e(at + kWalk, Kind::kCheckEnd, m);
    e.armed_check = armed;
    e.ok = ok;
    e.fetch_failed = fetch_failed;
    e.started = at;
    e.scheduled = scheduled;
    Push(e);
  }

  void Handle(const Event& e) {
    Machine& mc = machines_[e.machine];
    switch (e.kind) {
      case Kind::kBoot:
        Boot(e.machine, e.at);
        break;
      case Kind::kScheduled:
        if (e.gen != mc.schedule_gen) break;  // planned again since
        if (mc.running) {
          mc.scheduled_waiting = true;
        } else {
          StartCheck(e.machine, e.at, false, true);
        }
        break;
      case Kind::kArrival:
      case Kind::kRecreate:
        if (e.kind == Kind::kRecreate) {
          Push(Event(e.at + absl::Seconds(10), Kind::kRecreate, e.machine));
          if (!mc.present.empty()) break;  // still there: nothing new
        }
        mc.present.push_back(e.at);
        if (o_.after) mc.pace.Armed(e.at, kName);
        if (!mc.armed) {
          mc.armed = true;
          mc.armed_at = e.at;
          ArmNext(e.machine, e.at);
        }
        break;
      case Kind::kArmedStart:
        if (!mc.armed) break;
        if (mc.running) break;  // planned again when that check ends
        mc.armed = false;
        StartCheck(e.machine, e.at, true, false);
        break;
      case Kind::kCheckEnd:
        End(e);
        break;
    }
  }

  void ArmNext(int m, absl::Time now) {
    Machine& mc = machines_[m];
    // The agent's trigger: a random point of the window after the gathering time, and the
    // spread pace from the end of the armed check before.
    const absl::Time at =
        o_.after ? mc.pace.StartAt(mc.armed_at + kGather, mc.last_armed_end, Uniform(-1, 1))
                 : std::max(mc.armed_at + kGather, mc.last_armed_end + kEventBase);
    Push(Event(std::max(at, now), Kind::kArmedStart, m));
  }

  void End(const Event& e) {
    Machine& mc = machines_[e.machine];
    mc.running = false;
    CheckOutcome outcome;
    outcome.fetch_failed = e.fetch_failed;
    outcome.upload_failed = !e.ok;
    if (e.ok) {
      if (!mc.enforcing) {
        mc.enforcing = true;
        if (mc.online_at != absl::InfinitePast()) {
          enforcing_delays_.push_back(absl::ToDoubleSeconds(e.at - std::max(mc.online_at, start_)));
        }
      }
      // Files that were there when the walk began are removed.
      std::vector<absl::Time> left;
      for (absl::Time t : mc.present) {
        if (t <= e.started) {
          removal_delays_.push_back(absl::ToDoubleSeconds(e.at - t));
          outcome.removed.push_back(kName);
        } else {
          left.push_back(t);
        }
      }
      mc.present = left;
    } else {
      mc.enforcing = false;
    }
    if (e.armed_check) {
      if (o_.after) mc.pace.Ended(outcome);
      mc.last_armed_end = e.at;
    }
    // The schedule: a period after its own check; with the new planning, a failed check of any
    // kind brings it forward to a retry (not before the server's Retry-After), and a success
    // after retries sets it a period after that success.
    if (o_.after) {
      const absl::Duration next = mc.retry.After(outcome.failed(), Uniform(-1, 1));
      if (outcome.failed()) {
        const absl::Time at = std::max(e.at + next, mc.open_at);
        if (e.scheduled || at < mc.next_scheduled) Schedule(e.machine, at, true);
      } else if (e.scheduled || mc.retrying) {
        Schedule(e.machine, e.at + kPeriod, false);
      }
    } else if (e.scheduled) {
      Schedule(e.machine, e.at + kPeriod, false);
    }
    if (mc.scheduled_waiting) {
      mc.scheduled_waiting = false;
      StartCheck(e.machine, e.at, false, true);
    }
    if (mc.armed) ArmNext(e.machine, e.at);
  }

  const Options o_;
  const absl::Time start_;
  Server server_;
  std::vector<Machine> machines_;
  std::mt19937_64 rng_;
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> queue_;
  std::vector<double> removal_delays_;
  std::vector<double> enforcing_delays_;
};

void PrintDelays(const char* what, std::vector<double> d) {
  if (d.empty()) {
    std::printf("  %-40s none\n", what);
    return;
  }
  std::sort(d.begin(), d.end());
  std::printf("  %-40s median %8.0f s  p99 %8.0f s  most %8.0f s  (%zu)\n", what, d[d.size() / 2],
              d[static_cast<size_t>(0.99 * (d.size() - 1))], d.back(), d.size());
}

double EnforcingShare(Fleet& f) {
  int n = 0;
  for (const Machine& m : f.machines()) n += m.enforcing;
  return 100.0 * n / f.machines().size();
}

int Usage() {
  std::fprintf(stderr,
               "usage: dulm-fleet-sim --scenario day|recreate|outage|boot [--machines N] "
               "[--capacity R] [--policy after|before] [--seed S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--scenario") {
      o.scenario = value;
    } else if (flag == "--machines") {
      o.machines = std::atoi(value.c_str());
    } else if (flag == "--capacity") {
      o.capacity = std::atoi(value.c_str());
    } else if (flag == "--policy") {
      if (value != "after" && value != "before") return Usage();
      o.after = value == "after";
    } else if (flag == "--seed") {
      o.seed = std::strtoull(value.c_str(), nullptr, 10);
    } else {
      return Usage();
    }
  }
  if (o.machines <= 0 || o.capacity <= 0) return Usage();
  // Every scenario starts with the fleet running for a day already: each machine's next
  // scheduled check at a random moment within the period, enforcing.
  const absl::Time t0 = absl::FromUnixSeconds(1'800'000'000);
  Fleet f(o, t0);
  std::printf("%s, %d machines, server capacity %d requests/s, policy %s\n", o.scenario.c_str(),
              o.machines, o.capacity, o.after ? "after" : "before");
  auto steady = [&](int m) { f.Schedule(m, t0 + absl::Seconds(f.Uniform(0, absl::ToDoubleSeconds(kPeriod))), false); };
  if (o.scenario == "day") {
    for (int m = 0; m < o.machines; ++m) {
      steady(m);
      for (int k = 0; k < 3; ++k) {
        f.Push(Event(t0 + absl::Seconds(f.Uniform(0, absl::ToDoubleSeconds(kPeriod))), Kind::kArrival, m));
      }
    }
    f.Run(t0 + kPeriod);
    f.server().Report("over the day", t0, t0 + kPeriod);
  } else if (o.scenario == "recreate") {
    const absl::Duration span = absl::Hours(2);
    for (int m = 0; m < o.machines; ++m) {
      steady(m);
      f.Push(Event(t0 + absl::Seconds(f.Uniform(0, 10)), Kind::kRecreate, m));
    }
    // Stop re-creating after the span: the run ends there.
    f.Run(t0 + span);
    f.server().Report("over 2 hours", t0, t0 + span);
    f.server().Report("after the first 10 minutes", t0 + absl::Minutes(10), t0 + span);
    std::printf("  target: after the first 10 minutes at most %.1f requests/s (one a machine "
                "per 10 minutes)\n",
                o.machines / 600.0);
  } else if (o.scenario == "outage") {
    for (int m = 0; m < o.machines; ++m) steady(m);
    const absl::Time back = t0 + absl::Hours(2);
    f.server().SetDown(t0 + absl::Hours(1), back);
    f.Run(back);
    std::printf("  enforcing when the server comes back: %.1f %%\n", EnforcingShare(f));
    f.Run(back + absl::Minutes(30));
    std::printf("  enforcing 30 minutes after:           %.1f %%\n", EnforcingShare(f));
    f.Run(t0 + absl::Hours(6));
    f.server().Report("after the recovery", back, t0 + absl::Hours(6));
    std::printf("  target: peak after the recovery at most %d; every machine enforcing within "
                "30 minutes\n",
                o.capacity);
  } else if (o.scenario == "boot") {
    const absl::Time eight45 = t0 + absl::Minutes(45);
    for (int m = 0; m < o.machines; ++m) {
      if (m % 5 == 0) {  // a desktop that runs all day
        steady(m);
        continue;
      }
      Machine& mc = f.machines()[m];
      const absl::Time boot = eight45 + absl::Seconds(f.Uniform(0, 30 * 60));
      mc.online_at = boot + absl::Seconds(f.Uniform(120, 600));
      mc.enforcing = false;
      f.Push(Event(boot, Kind::kBoot, m));
    }
    f.Run(t0 + absl::Hours(3));
    f.server().Report("08:00 to 11:00", t0, t0 + absl::Hours(3));
    std::printf("  enforcing at 11:00: %.1f %%\n", EnforcingShare(f));
    PrintDelays("laptops: network up to enforcing", f.enforcing_delays());
    std::printf("  target: every laptop enforcing within 900 s of its network coming up\n");
  } else {
    return Usage();
  }
  PrintDelays("arrival to removal", f.removal_delays());
  return 0;
}
