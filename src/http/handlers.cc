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
#include "nlohmann/json.hpp"
#include "platform/sync/mutex.h"
#include "utils/exit.h"
#include "workpool/workpool.h"

namespace dulm::http {

namespace bhttp = boost::beast::http;

namespace {

sync::Mutex seams_mu;
std::function<absl::Status()>* check_for_test GUARDED_BY(seams_mu) = nullptr;
std::function<void(int)>* exit_for_test GUARDED_BY(seams_mu) = nullptr;

absl::Status RunTheCheck() {
  std::function<absl::Status()> check;
  {
    sync::MutexLock lock(&seams_mu);
    if (check_for_test != nullptr) check = *check_for_test;
  }
  return check ? check() : app::CheckLocation();
}

void EndProcess(int code) {
  std::function<void(int)> end;
  {
    sync::MutexLock lock(&seams_mu);
    if (exit_for_test != nullptr) end = *exit_for_test;
  }
  if (!end) utils::ExitNow(code);
  end(code);
}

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

// The store record under `key`, decoded into a fresh Value; the decoding routine logs its own
// failure.
app::Value ReadRecord(std::string_view key, absl::Status* decoded) {
  app::Value value;
  *decoded = app::Decode(db::Select(key), &value);
  return value;
}

// The check that `start` accepted: when it ends, Status goes back to idle unless an exit was
// accepted meanwhile.
void runStartedCheck() {
  runCheck();
  uint32_t checking = config::StatusChecking;
  Status().compare_exchange_strong(checking, config::StatusIdle);
}

}  // namespace

void SetCheckForTest(std::function<absl::Status()> check) {
  sync::MutexLock lock(&seams_mu);
  delete check_for_test;
  check_for_test = check ? new std::function<absl::Status()>(std::move(check)) : nullptr;
}

void SetExitForTest(std::function<void(int)> exit_now) {
  sync::MutexLock lock(&seams_mu);
  delete exit_for_test;
  exit_for_test = exit_now ? new std::function<void(int)>(std::move(exit_now)) : nullptr;
}

void setupCORS(Response& w) {
  w.insert("Strict-Origin-When-Cross-Origin", "*");
  w.set(bhttp::field::access_control_allow_origin, "*");
  w.set(bhttp::field::access_control_allow_methods, "POST, GET, OPTIONS, PUT, DELETE");
  w.set(bhttp::field::access_control_allow_headers,
        "Accept, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization");
}

void status(Response& w, const Request& r) {
  setupCORS(w);
  if (IsOptions(r)) return;
  w.body() = Reply(std::nullopt, Status().load());
}

void exit(Response& w, const Request& r) {
  setupCORS(w);
  if (IsOptions(r)) return;
  Status().store(config::StatusExiting);
  w.body() = Reply(std::nullopt, config::StatusExiting);
  (void)workpool::Submit([] {  // a refusal is not acted on
    std::this_thread::sleep_for(absl::ToChronoNanoseconds(kExitDelay));
    EndProcess(0);
  });
}

bool StartCheckIfIdle() {
  uint32_t idle = config::StatusIdle;
  if (!Status().compare_exchange_strong(idle, config::StatusChecking)) return false;
  if (workpool::Submit(runStartedCheck).ok()) return true;
  uint32_t checking = config::StatusChecking;
  Status().compare_exchange_strong(checking, config::StatusIdle);
  return false;
}

void start(Response& w, const Request& r) {
  setupCORS(w);
  if (IsOptions(r)) return;
  uint32_t current = Status().load();
  do {
    if (current == config::StatusChecking) {
      w.body() = Reply("busy", config::StatusChecking);
      return;
    }
  } while (!Status().compare_exchange_weak(current, config::StatusChecking));
  // The body has been read in full by the server; its content is not used.
  w.body() = Reply("checking", config::StatusChecking);
  if (workpool::Submit(runStartedCheck).ok()) return;
  // No check runs: Status goes back to what it was, unless it changed meanwhile.
  uint32_t checking = config::StatusChecking;
  Status().compare_exchange_strong(checking, current);
}

void check(Response& w, const Request& r) {
  setupCORS(w);
  if (IsOptions(r)) return;
  config::Log().Infof("status: %d", Status().load());
  absl::Status decoded;
  app::Value warning = ReadRecord("warning", &decoded);
  config::Log().Infof("%+v", warning);
  w.body() = Reply(decoded.ok() ? "warning" : "", Status().load());
}

void runCheck() {
  // The store open now, to the end of this check, even if serving fails meanwhile and the
  // service lets go of it.
  db::StoreInUse store;
  (void)RunTheCheck();  // its outcome is in the store and the log
  config::Log().Infof("status: %d", Status().load());
  absl::Status ignored;  // the decoding routine logs its own failure
  config::Log().Infof("%+v", ReadRecord("warning", &ignored));
  config::Log().Infof("%+v", ReadRecord("error", &ignored));
}

}  // namespace dulm::http
