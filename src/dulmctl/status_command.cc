/*
 * Turns the instance lock and the status file into output and an exit status. RunStatus settles
 * the command line, root and the lock before it opens the file, so a file left by a stopped agent
 * is not reported as current. DegradedNow then corrects the parsed object in place; the JSON and
 * the text of Summary both come from that object, and the exit status from the same list of
 * reasons. The small getters give a fallback where the JSON library would throw or be undefined.
 */
#include "dulmctl/status_command.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/time.h"
#include "config/lock.h"
#include "nlohmann/json.hpp"
#include "platform/flags/flags.h"
#include "service/agent_status.h"
#include "utils/file_read.h"

namespace dulm::dulmctl {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kEnforcing = 0;
constexpr int kDegraded = 1;
constexpr int kNotRunning = 3;
constexpr int kUnknown = 4;

std::string Usage(const flags::FlagSet& fs) {
  // The first line of the flag set's own text gives way to the heading below. Without a newline,
  // npos + 1 wraps to 0 and the whole text stays.
  const std::string options = fs.Usage();
  return absl::StrCat("Usage of ", kName, " status:\n  ", kName, " ", kStatusSynopsis,
                      "    \twhether the agent runs and enforces; exit 0 enforcing, 1 degraded, "
                      "3 not running, 4 cannot tell\n",
                      options.substr(options.find('\n') + 1));
}

// Member `key` of object `j` as text, number or flag; `fallback` when absent or of another
// type. The file is the agent's, but a reader does not trust it to be whole or current.
std::string Text(const Json& j, const char* key, std::string fallback = "") {
  // The order matters: operator[] on a const object is undefined for an absent key, and get throws
  // on another type.
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return fallback;
  return j[key].get<std::string>();
}
// 0 stands for absent as well as for a real zero; a float such as 12.0 is of another type and
// gives 0 too.
int64_t Number(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_number_integer()) return 0;
  return j[key].get<int64_t>();
}
bool Flag(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_boolean() && j[key].get<bool>();
}
// Gives a reference, valid while `j` lives unchanged, or one to a static null, so that lookups can
// be chained and a loop over an absent list runs zero times.
const Json& Member(const Json& j, const char* key) {
  static const Json kNull;
  if (!j.is_object() || !j.contains(key)) return kNull;
  return j[key];
}

// The reasons the status gives for not enforcing, and one more when the token it calls valid
// has expired since it was written.
std::vector<std::string> DegradedNow(Json& status, absl::Time now) {
  std::vector<std::string> why;
  for (const Json& reason : Member(status, "degraded")) {
    if (reason.is_string()) why.push_back(reason.get<std::string>());
  }
  // Adds a null "token" when there is none. An ordered object keeps its members in a vector, so
  // this reference must not be used after the assignments to `status` below, which may add members
  // and move it.
  Json& token = status["token"];
  absl::Time until;
  std::string error;
  // A time that is absent or does not parse leaves the state as written. Whole seconds are
  // compared: a token valid until 09:00:00 still holds at 09:00:00.9 and has ended at 09:00:01.
  if (Text(token, "state") == "valid" &&
      absl::ParseTime("%Y-%m-%dT%H:%M:%S%Ez", Text(token, "valid_until"), &until, &error) &&
      absl::ToUnixSeconds(now) > absl::ToUnixSeconds(until)) {
    token["state"] = "expired";
    if (std::find(why.begin(), why.end(), "token expired") == why.end()) {
      why.insert(why.begin(), "token expired");
    }
  }
  status["enforcing"] = why.empty();
  status["degraded"] = why;
  return why;
}

std::string Or(const std::string& text, const char* none) { return text.empty() ? none : text; }

// The summary of a running agent's status.
std::string Summary(const Json& s, const std::vector<std::string>& degraded) {
  std::string out = absl::StrCat("dulm: running, ", degraded.empty() ? "enforcing" : "degraded",
                                 " (pid ", Number(s, "pid"), ", port ", Number(s, "port"),
                                 ", version ", Or(Text(s, "version"), "unknown"), ")\n");
  for (const std::string& why : degraded) absl::StrAppend(&out, "  not enforcing: ", why, "\n");
  const Json& check = Member(s, "last_check");
  if (check.is_object()) {
    const Json& upload = Member(check, "upload");
    absl::StrAppend(
        &out, "last check: ", Text(check, "ended"), " ", Text(check, "kind"),
        ", findings=", Number(check, "findings"), " removed=", Number(check, "removed"),
        " quarantined=", Number(check, "quarantined"), " kept=", Number(check, "kept"),
        " failed=", Number(check, "failed"), ", ",
        Flag(upload, "accepted") ? "report accepted"
                                 : "report not accepted: " + Text(upload, "error"),
        "\n");
  } else {
    absl::StrAppend(&out, "last check: none yet\n");
  }
  if (Flag(s, "checking")) absl::StrAppend(&out, "            a check runs now\n");
  const Json& black = Member(s, "blacklist");
  // With no source the row count is left out. A source other than "none", "server" and "recent"
  // reads as the stored copy.
  const std::string source = Text(black, "source", "none");
  absl::StrAppend(&out, "blacklist:  ",
                  source == "none" ? std::string("none")
                                   : absl::StrCat(Number(black, "rows"), " rows, ",
                                                  source == "server"   ? "from the server"
                                                  : source == "recent" ? "the last fetch again"
                                                                       : "the stored copy"),
                  Text(black, "fetched_at").empty()
                      ? ""
                      : ", fetched " + Text(black, "fetched_at"),
                  "\n");
  const Json& token = Member(s, "token");
  const std::string state = Text(token, "state", "unknown");
  const std::string until = Text(token, "valid_until");
  // The inner parentheses make the time follow either wording, "valid until T" or "expired, ended
  // T"; without them + would bind to the second one only.
  absl::StrAppend(&out, "token:      ", state,
                  until.empty() ? "" : (state == "valid" ? " until " : ", ended ") + until, "\n");
  const Json& watch = Member(s, "watch");
  std::vector<std::string> points;
  for (const Json& p : Member(watch, "file_systems")) {
    if (p.is_string()) points.push_back(p.get<std::string>());
  }
  absl::StrAppend(&out, "watch:      ",
                  Flag(watch, "active") ? absl::StrJoin(points, " ")
                                        : "none: " + Text(watch, "reason", "unknown"),
                  "\n");
  absl::StrAppend(&out, "next check: ", Or(Text(s, "next_check"), "none planned"), "\n");
  const Json& config = Member(s, "config");
  absl::StrAppend(&out, "config:     ", Or(Text(config, "file"), "build defaults"), ", mode ",
                  Text(Member(config, "settings"), "mode", "unknown"),
                  Text(config, "error").empty() ? "" : ", error: " + Text(config, "error"),
                  "\n");
  const Json& held = Member(s, "quarantine");
  absl::StrAppend(&out, "quarantine: ", Number(held, "items"), " items, ", Number(held, "bytes"),
                  " bytes\n");
  return out;
}

}  // namespace

int RunStatus(const std::vector<std::string>& args, const Context& ctx) {
  bool json = false;
  flags::FlagSet fs(std::string(kName) + " status");
  fs.Bool("json", &json, "print the status as JSON");
  // Comes before the root check, so that -h and command-line errors keep their own statuses for a
  // user who is not root.
  if (std::optional<int> done = ParseFlags(fs, args, Usage(fs), ctx)) return *done;
  if (!fs.Args().empty()) {
    return UsageError(ctx, "status: unexpected argument " + fs.Args()[0], Usage(fs));
  }
  if (!RequireRoot(ctx)) return kUnknown;

  // Home "/a" and "/a/" both give "/a/run/". The test for empty must come first, as back() is
  // undefined on an empty string.
  const std::string run_dir = ctx.home + (!ctx.home.empty() && ctx.home.back() == '/' ? "" : "/") +
                              "run/";
  absl::StatusOr<bool> running = config::InstanceRunning(run_dir);
  // A lock that cannot be examined proves neither state, so this must not fall through to "not
  // running".
  if (!running.ok()) {
    ctx.err << kName << ": status: " << running.status().message() << "\n";
    return kUnknown;
  }
  if (!*running) {
    if (json) {
      ctx.out << Json{{"running", false}}.dump(2) << "\n";
    } else {
      ctx.out << "dulm: not running\n";
    }
    return kNotRunning;
  }

  const std::string path = run_dir + service::kStatusFile;
  const std::string text = utils::FileReadBytes(path);
  // Without exceptions a parse error gives a discarded value, which is no object, so the one test
  // below covers empty text, broken JSON and valid JSON such as [].
  Json status = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!status.is_object()) {
    const std::string why =
        path + (text.empty() ? ": absent or unreadable" : ": not a status object");
    ctx.err << kName << ": status: " << why << "\n";
    if (json) {
      ctx.out << Json{{"running", true}, {"enforcing", false}, {"degraded", {"no status: " + why}}}
                     .dump(2)
              << "\n";
    } else {
      ctx.out << "dulm: running, degraded\n  not enforcing: no status: " << why << "\n";
    }
    return kDegraded;
  }
  const std::vector<std::string> degraded = DegradedNow(status, ctx.env->Now());
  if (json) {
    // Members keep their order of insertion, so "running" comes first only in a new object; added
    // to `status` it would come last.
    Json out = Json::object();
    out["running"] = true;
    for (auto& [key, value] : status.items()) out[key] = value;
    ctx.out << out.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  } else {
    ctx.out << Summary(status, degraded);
  }
  return degraded.empty() ? kEnforcing : kDegraded;
}

}  // namespace dulm::dulmctl
