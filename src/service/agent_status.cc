#include "service/agent_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "absl/strings/str_cat.h"
#include "config/config.h"
#include "nlohmann/json.hpp"
#include "utils/file_read.h"
#include "utils/file_write.h"

namespace dulm::service {
namespace {

using Json = nlohmann::ordered_json;

Json Time(absl::Time t, absl::TimeZone zone) {
  if (t == absl::InfinitePast() || t == absl::InfiniteFuture()) return nullptr;
  return absl::FormatTime("%Y-%m-%dT%H:%M:%S%Ez", t, zone);
}

Json Text(std::string_view s) {
  if (s.empty()) return nullptr;
  return std::string(s);
}

// The settings as FormatSettings writes them, one member per "name = value" line.
Json SettingsJson(const config::Settings& settings) {
  Json out = Json::object();
  const std::string text = config::FormatSettings(settings);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(text.data() + start, end - start);
    const size_t eq = line.find(" = ");
    if (eq == std::string_view::npos) continue;
    out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 3));
  }
  return out;
}

// The token's state now: a valid one whose "exp" has passed since it was read is expired.
oa::TokenState TokenNow(const StatusFacts& f) {
  if (f.token == oa::TokenState::kValid &&
      absl::ToUnixSeconds(f.updated) > absl::ToUnixSeconds(f.token_valid_until)) {
    return oa::TokenState::kExpired;
  }
  return f.token;
}

// The seconds of `t` as a sample value.
std::string Seconds(absl::Time t) { return std::to_string(absl::ToUnixSeconds(t)); }

}  // namespace

std::vector<std::string> Degraded(const StatusFacts& f) {
  std::vector<std::string> why;
  if (const oa::TokenState token = TokenNow(f); token != oa::TokenState::kValid) {
    why.push_back(absl::StrCat("token ", std::string(oa::TokenStateName(token))));
  }
  if (!f.last_check || f.last_check->black == app::BlackSource::kNone) {
    why.push_back("no blacklist");
  }
  if (f.last_check && !f.last_check->outcome.ok()) {
    why.push_back(absl::StrCat("last check failed: ", f.last_check->outcome.message()));
  }
  if (!f.config_error.empty()) why.push_back(absl::StrCat("config error: ", f.config_error));
  return why;
}

std::string StatusJson(const StatusFacts& f) {
  const std::vector<std::string> degraded = Degraded(f);
  Json j = Json::object();
  j["pid"] = f.pid;
  j["port"] = f.port > 0 ? Json(f.port) : Json(nullptr);
  j["version"] = f.version;
  j["started"] = Time(f.started, f.zone);
  j["updated"] = Time(f.updated, f.zone);
  j["checking"] = f.checking;
  j["enforcing"] = degraded.empty();
  j["degraded"] = degraded;
  if (f.last_check) {
    const app::CheckReport& c = *f.last_check;
    Json check = Json::object();
    check["started"] = Time(c.started, f.zone);
    check["ended"] = Time(c.ended, f.zone);
    check["kind"] = c.full ? "full" : "light";
    check["findings"] = c.findings;
    check["removed"] = c.removed;
    check["quarantined"] = c.quarantined;
    check["kept"] = c.kept;
    check["failed"] = c.failed;
    check["upload"] = {{"accepted", c.uploaded},
                       {"error", c.outcome.ok() ? Json(nullptr) : Json(std::string(c.outcome.message()))}};
    j["last_check"] = std::move(check);
  } else {
    j["last_check"] = nullptr;
  }
  const app::BlackSource source = f.last_check ? f.last_check->black : app::BlackSource::kNone;
  j["blacklist"] = {{"rows", f.last_check ? f.last_check->black_rows : 0},
                    {"source", std::string(app::BlackSourceName(source))},
                    {"fetched_at", Time(f.blacklist_fetched, f.zone)}};
  j["token"] = {{"state", std::string(oa::TokenStateName(TokenNow(f)))},
                {"valid_until", Time(f.token_valid_until, f.zone)}};
  j["watch"] = {{"active", f.watch_active},
                {"file_systems", f.watched},
                {"reason", f.watch_active ? Json(nullptr) : Text(f.watch_reason)}};
  j["next_check"] = Time(f.next_check, f.zone);
  j["config"] = {{"file", Text(f.config_file)},
                 {"error", Text(f.config_error)},
                 {"settings", SettingsJson(f.settings)}};
  j["quarantine"] = {{"items", f.last_check ? f.last_check->quarantine_items : 0},
                     {"bytes", f.last_check ? f.last_check->quarantine_bytes : 0}};
  // A path or an error may hold bytes that are not UTF-8: they are replaced, not refused.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string PromText(const StatusFacts& f) {
  std::string out;
  auto gauge = [&out](const char* name, const char* help, const std::string& value) {
    absl::StrAppend(&out, "# HELP ", name, " ", help, "\n# TYPE ", name, " gauge\n", name, " ",
                    value, "\n");
  };
  if (f.last_check) {
    const app::CheckReport& c = *f.last_check;
    gauge("dulm_last_check_timestamp_seconds", "When the last check ended (Unix time).",
          Seconds(c.ended));
    gauge("dulm_last_check_success",
          "1 when the OA server accepted the last check's report, 0 when it failed.",
          c.outcome.ok() ? "1" : "0");
    gauge("dulm_findings", "Paths the last check found.", std::to_string(c.findings));
    gauge("dulm_removed", "Paths the last check removed.", std::to_string(c.removed));
    gauge("dulm_quarantined", "Files the last check moved into quarantine.",
          std::to_string(c.quarantined));
    gauge("dulm_kept", "Paths the last check found and kept.", std::to_string(c.kept));
    gauge("dulm_failed", "Paths the last check could not remove.", std::to_string(c.failed));
  }
  gauge("dulm_blacklist_rows", "Rows of the blacklist the last check matched against.",
        std::to_string(f.last_check ? f.last_check->black_rows : 0));
  if (f.blacklist_fetched != absl::InfinitePast()) {
    gauge("dulm_blacklist_age_seconds", "Seconds since the blacklist was fetched from the server.",
          std::to_string(absl::ToInt64Seconds(f.updated - f.blacklist_fetched)));
  }
  if (f.token_valid_until != absl::InfinitePast()) {
    gauge("dulm_token_expiry_timestamp_seconds", "When the token expires (Unix time).",
          Seconds(f.token_valid_until));
  }
  gauge("dulm_watch_active", "1 when the file-system watch runs.", f.watch_active ? "1" : "0");
  return out;
}

AgentStatus::AgentStatus(std::string run_dir, std::string token_file,
                         std::shared_ptr<config::Configuration> configuration,
                         std::string version, env::Env* env)
    : run_dir_(std::move(run_dir)), configuration_(std::move(configuration)), env_(env) {
  const oa::TokenFile token = oa::ReadTokenFile(token_file, env_->Now());
  // The stored blacklist is the one fetched when the last agent's status says.
  const Json before = Json::parse(utils::FileReadBytes(run_dir_ + kStatusFile), nullptr, false);
  absl::Time fetched = absl::InfinitePast();
  std::string error;
  if (before.is_object() && before.contains("blacklist") && before["blacklist"].is_object() &&
      before["blacklist"].contains("fetched_at") && before["blacklist"]["fetched_at"].is_string() &&
      !absl::ParseTime("%Y-%m-%dT%H:%M:%S%Ez", before["blacklist"]["fetched_at"].get<std::string>(),
                       &fetched, &error)) {
    fetched = absl::InfinitePast();
  }
  sync::MutexLock lock(&mu_);
  facts_.blacklist_fetched = fetched;
  facts_.pid = ::getpid();
  facts_.version = std::move(version);
  facts_.started = env_->Now();
  facts_.token = token.state;
  facts_.token_valid_until = token.valid_until;
  WriteLocked();
}

void AgentStatus::Listening(int port) {
  sync::MutexLock lock(&mu_);
  facts_.port = port;
  WriteLocked();
}

void AgentStatus::CheckStarted() {
  sync::MutexLock lock(&mu_);
  facts_.checking = true;
  WriteLocked();
}

void AgentStatus::CheckEnded(const app::CheckReport& report) {
  sync::MutexLock lock(&mu_);
  facts_.checking = false;
  facts_.last_check = report;
  facts_.token = report.token;
  facts_.token_valid_until = report.token_valid_until;
  if (report.black == app::BlackSource::kServer) facts_.blacklist_fetched = report.ended;
  WriteLocked();
  const StatusFacts f = FactsLocked();
  const std::string dir = f.settings.textfile_dir;
  struct stat st;
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const std::string path = dir + (dir.back() == '/' ? "" : "/") + kPromFile;
  if (absl::Status s = utils::FileWriteMode(path, PromText(f), 0644); !s.ok()) {
    config::Log().Errorf("dulm status: %v", s);
  }
}

void AgentStatus::Planned(absl::Time next) {
  sync::MutexLock lock(&mu_);
  facts_.next_check = next;
  WriteLocked();
}

void AgentStatus::Watch(const absl::StatusOr<std::vector<std::string>>& watched) {
  sync::MutexLock lock(&mu_);
  facts_.watch_active = watched.ok();
  facts_.watched = watched.ok() ? *watched : std::vector<std::string>{};
  facts_.watch_reason = watched.ok() ? "" : std::string(watched.status().message());
  WriteLocked();
}

void AgentStatus::NoWatch(const std::string& reason) {
  sync::MutexLock lock(&mu_);
  facts_.watch_active = false;
  facts_.watched.clear();
  facts_.watch_reason = reason;
  WriteLocked();
}

StatusFacts AgentStatus::Facts() const {
  sync::MutexLock lock(&mu_);
  return FactsLocked();
}

StatusFacts AgentStatus::FactsLocked() const {
  StatusFacts f = facts_;
  f.zone = env_->LocalZone();
  f.updated = env_->Now();
  f.config_file = configuration_->path();
  f.settings = configuration_->Current();
  f.config_error = std::string(configuration_->Error().message());
  return f;
}

void AgentStatus::WriteLocked() {
  absl::Status s = utils::FileWrite(run_dir_ + kStatusFile, StatusJson(FactsLocked()));
  // One line per kind of failure, not one per change.
  if (!s.ok() && s != write_error_) config::Log().Errorf("dulm status: %v", s);
  write_error_ = s;
}

}  // namespace dulm::service
