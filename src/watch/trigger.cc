#include "watch/trigger.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace dulm::watch {

struct CheckTrigger::State {
  absl::Duration pacing;
  Hooks hooks;
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  bool stop = false;
  bool armed = false;
  absl::Time armed_at;
  absl::Time last_end = absl::InfinitePast();
  int started = 0;

  // Waits on cv until `until` or until stop; returns false on stop. REQUIRES: lock holds mu.
  bool WaitUntil(std::unique_lock<std::mutex>& lock, absl::Time until) {
    while (!stop) {
      absl::Duration left = until - absl::Now();
      if (left <= absl::ZeroDuration()) return true;
      cv.wait_for(lock, absl::ToChronoNanoseconds(left));
    }
    return false;
  }

  // Waits while a check runs; returns false on stop. REQUIRES: lock holds mu.
  bool WaitWhileRunning(std::unique_lock<std::mutex>& lock) {
    while (!stop) {
      lock.unlock();
      bool running = hooks.running();
      lock.lock();
      if (!running) return true;
      cv.wait_for(lock, absl::ToChronoNanoseconds(kPoll));
    }
    return false;
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      cv.wait(lock, [this] { return stop || armed; });
      if (stop) return;
      if (!WaitUntil(lock, std::max(armed_at + kGather, last_end + pacing))) return;
      lock.unlock();
      bool ending = hooks.ending();
      bool accepted = !ending && hooks.try_start();
      lock.lock();
      if (ending) {
        armed = false;
        continue;
      }
      if (accepted) {
        armed = false;  // what arms from here on is seen by this check or the next one
        ++started;
      }
      // Either our check or somebody else's runs now; the pace counts from its end.
      if (!WaitWhileRunning(lock)) return;
      last_end = absl::Now();
    }
  }
};

absl::StatusOr<std::unique_ptr<CheckTrigger>> CheckTrigger::Start(absl::Duration pacing,
                                                                  Hooks hooks) {
  auto state = std::make_shared<State>();
  state->pacing = pacing;
  state->hooks = std::move(hooks);
  try {
    state->thread = std::thread([s = state.get()] { s->Loop(); });
  } catch (const std::system_error& e) {
    return absl::ResourceExhaustedError(e.what());
  }
  return std::unique_ptr<CheckTrigger>(new CheckTrigger(std::move(state)));
}

CheckTrigger::CheckTrigger(std::shared_ptr<State> state) : state_(std::move(state)) {}

CheckTrigger::~CheckTrigger() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  state_->thread.join();
}

void CheckTrigger::Arm() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->armed) state_->armed_at = absl::Now();
    state_->armed = true;
  }
  state_->cv.notify_all();
}

int CheckTrigger::started() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->started;
}

}  // namespace dulm::watch
