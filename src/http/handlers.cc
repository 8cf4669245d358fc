#include "http/handlers.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/buffer.h"
#include "app/models.h"
#include "boost/beast/http/field.hpp"
#include "app/listenapp.h"
#include "config/config.h"
#include "db/db.h"
#include "http/caller.h"
#include "http/server.h"
#include "nlohmann/json.hpp"
#include "platform/sync/mutex.h"
#include "workpool/workpool.h"

namespace dulm::http {

namespace bhttp = boost::beast::http;

struct Handlers::State {
  State(env::Env* env, CheckFn check) : env(env), check(std::move(check)) {}
  env::Env* const env;
  const CheckFn check;
  // Who hears of each check's end (OnCheckEnded): set once the schedule exists.
  mutable sync::Mutex mu;
  mutable EndedFn ended GUARDED_BY(mu);
  // Who may stop the agent (AllowExit).
  mutable sync::Mutex exit_mu;
  mutable ExitPolicy exit_policy GUARDED_BY(exit_mu);
};

Handlers::Handlers(env::Env* env, CheckFn check)
    : state_(std::make_shared<const State>(
          env,
          check ? std::move(check) : [](const app::CheckAsk& ask, oa::CheckOutcome* outcome) {
            app::CheckOptions options;
            options.kind = ask.kind;
            if (ask.armed) options.reuse_fetched_within = app::kArmedReuse;
            options.outcome = outcome;
            return app::CheckLocation(options);
          })) {}

Handlers::Handlers(env::Env* env, std::function<absl::Status()> check)
    : Handlers(env, check ? CheckFn([check](const app::CheckAsk&, oa::CheckOutcome* outcome) {
                              absl::Status s = check();
                              outcome->upload_failed = !s.ok();
                              return s;
                            })
                          : CheckFn()) {}

namespace {

std::atomic<uint32_t>& Status() { return config::Get().Status; }

// The reply object: keys in ascending order, no spaces, no line end.
std::string Reply(std::optional<std::string_view> msg, uint32_t status) {
  nlohmann::json reply = nlohmann::json::object();  // ordered by key
  reply["code"] = 200;
  if (msg) reply["msg"] = std::string(*msg);
  reply["status"] = status;
  return reply.dump();
}

bool IsOptions(const Request& r) { return r.method_string() == "OPTIONS"; }

// Whether `policy` lets the caller of `peer` stop the agent; a caller whose uid is not known
// may not.
bool MayExit(const Peer& peer, const ExitPolicy& policy) {
  if (peer.uid_state != Peer::Uid::kFound) return false;
  if (peer.uid == 0) return true;
  if (policy.uids) {
    for (uint32_t uid : policy.uids()) {
      if (uid == peer.uid) return true;
    }
  }
  // The companion's user as it is now: whoever listens there when the request comes.
  std::optional<uid_t> companion = ListenerUid(policy.companion_host, policy.companion_port);
  return companion && *companion == peer.uid;
}

// The store record under `key`, decoded into a fresh Value; the decoding routine logs its own
// failure.
app::Value ReadRecord(std::string_view key, absl::Status* decoded) {
  app::Value value;
  *decoded = app::Decode(db::Select(key), &value);
  return value;
}

// The check that `start` accepted: when it ends, Status goes back to idle unless an exit was
// accepted meanwhile.
void runStartedCheck(const Handlers& handlers, const app::CheckAsk& ask) {
  handlers.runCheck(ask);
  uint32_t checking = config::StatusChecking;
  Status().compare_exchange_strong(checking, config::StatusIdle);
}

}  // namespace

env::Env* Handlers::env() const { return state_->env; }

void setupCORS(Response& w) {
  w.insert("Strict-Origin-When-Cross-Origin", "*");
  w.set(bhttp::field::access_control_allow_origin, "*");
  w.set(bhttp::field::access_control_allow_methods, "POST, GET, OPTIONS, PUT, DELETE");
  w.set(bhttp::field::access_control_allow_headers,
        "Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization");
}

void Handlers::status(Response& w, const Request& r) const {
  setupCORS(w);
  if (IsOptions(r)) return;
  w.body() = Reply(std::nullopt, Status().load());
}

void Handlers::exit(Response& w, const Request& r, const Peer& peer) const {
  setupCORS(w);
  if (IsOptions(r)) return;
  // The caller decides here: when the server's lookups did not keep up, one exact lookup on
  // this thread (none where it would have to read the socket tables).
  Peer caller = peer;
  if (caller.uid_state == Peer::Uid::kLate) {
    if (std::optional<uid_t> uid = CallerUidByDiagnostics(caller)) {
      caller.uid_state = Peer::Uid::kFound;
      caller.uid = *uid;
    }
  }
  config::Log().Info(CallerLine("/exit", caller));
  ExitPolicy policy;
  {
    sync::MutexLock lock(&state_->exit_mu);
    policy = state_->exit_policy;
  }
  if (!MayExit(caller, policy)) {
    config::Log().Errorf(
        "exit refused: %s may not stop the agent (root, the user of the companion's listener on "
        "%s:%d and exit_uids may)",
        CallerLine("/exit", caller), policy.companion_host, policy.companion_port);
    w.result(bhttp::status::forbidden);
    nlohmann::json reply = nlohmann::json::object();
    reply["code"] = 403;
    reply["msg"] = "forbidden";
    reply["status"] = Status().load();
    w.body() = reply.dump();
    return;
  }
  Status().store(config::StatusExiting);
  w.body() = Reply(std::nullopt, config::StatusExiting);
  absl::Status handed = workpool::Submit([state = state_] {
    std::this_thread::sleep_for(absl::ToChronoNanoseconds(kExitDelay));
    state->env->Exit(0);
  });
  if (!handed.ok()) {
    // No worker to wait on: the process ends once the reply is out, on this thread.
    config::Log().Errorf("exit: the delayed exit was not handed to the pool: %v; exiting after "
                         "the reply",
                         handed);
    AfterReply([state = state_] { state->env->Exit(0); });
  }
}

StartOutcome Handlers::StartCheck(StartFrom from, std::function<void()> ended,
                                  app::CheckAsk ask) const {
  uint32_t current = Status().load();
  do {
    if (current == config::StatusChecking ||
        (from == StartFrom::kIdle && current != config::StatusIdle)) {
      return StartOutcome::kBusy;
    }
  } while (!Status().compare_exchange_weak(current, config::StatusChecking));
  absl::Status handed = workpool::Submit([handlers = *this, ended = std::move(ended), ask] {
    runStartedCheck(handlers, ask);
    if (ended) ended();
  });
  if (handed.ok()) return StartOutcome::kStarted;
  config::Log().Errorf("check not started: %v", handed);
  // No check runs: Status goes back to what it was, unless it changed meanwhile.
  uint32_t checking = config::StatusChecking;
  Status().compare_exchange_strong(checking, current);
  return StartOutcome::kRefused;
}

void Handlers::start(Response& w, const Request& r, const Peer& peer) const {
  setupCORS(w);
  if (IsOptions(r)) return;
  config::Log().Info(CallerLine("/start", peer));
  // The body has been read in full by the server; its content is not used. A check the pool
  // refused is answered as one that cannot start now, with the Status put back.
  switch (StartCheck(StartFrom::kAnyButChecking)) {
    case StartOutcome::kStarted:
      w.body() = Reply("checking", config::StatusChecking);
      break;
    case StartOutcome::kBusy:
      w.body() = Reply("busy", config::StatusChecking);
      break;
    case StartOutcome::kRefused:
      w.body() = Reply("busy", Status().load());
      break;
  }
}

void Handlers::check(Response& w, const Request& r, const Peer& peer) const {
  setupCORS(w);
  if (IsOptions(r)) return;
  config::Log().Infof("status: %d", Status().load());
  absl::Status decoded;
  app::Value warning = ReadRecord("warning", &decoded);
  config::Log().Infof("%+v", warning);
  config::Log().Info(CallerLine("/check", peer));
  w.body() = Reply(decoded.ok() ? "warning" : "", Status().load());
}

void Handlers::runCheck(app::CheckAsk ask) const {
  // The store open now, to the end of this check, even if serving fails meanwhile and the
  // service lets go of it.
  db::StoreInUse store;
  oa::CheckOutcome met;
  const absl::Status outcome = state_->check(ask, &met);  // also in the store and the log
  config::Log().Infof("status: %d", Status().load());
  absl::Status ignored;  // the decoding routine logs its own failure
  config::Log().Infof("%+v", ReadRecord("warning", &ignored));
  config::Log().Infof("%+v", ReadRecord("error", &ignored));
  // Under the lock, so that once OnCheckEnded has replaced it, the one before is not running.
  sync::MutexLock lock(&state_->mu);
  if (state_->ended) state_->ended(outcome, met);
}

void Handlers::AllowExit(ExitPolicy policy) const {
  sync::MutexLock lock(&state_->exit_mu);
  state_->exit_policy = std::move(policy);
}

void Handlers::OnCheckEnded(EndedFn ended) const {
  sync::MutexLock lock(&state_->mu);
  state_->ended = std::move(ended);
}

}  // namespace dulm::http
