#include "config/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/textform/textform.h"
#include "utils/oserror.h"
#include "utils/scoped_fd.h"

#if !defined(DULM_OA_BASE_URL) || !defined(DULM_OA_CA_FILE) || !defined(DULM_MAX_REMOVALS) ||  \
    !defined(DULM_QUARANTINE_DAYS) || !defined(DULM_CHECK_HOURS) ||                            \
    !defined(DULM_EVENT_CHECK_SECONDS) || !defined(DULM_REMOVE_UNDER) ||                       \
    !defined(DULM_QUARANTINE_COPY_MAX) || !defined(DULM_EXIT_UIDS)
#error "the build's settings must be defined by the build (cmake/dulm.cmake)"
#endif

namespace dulm::config {
namespace {

constexpr char kDefaultTextfileDir[] = "/var/lib/prometheus/node-exporter";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Quoted(std::string_view s) { return textform::Quote(s); }

// `text` cut at every `sep`: n separators give n + 1 parts.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string Str(std::string_view s) { return std::string(s); }

// A whole number from `low` to `high`.
absl::StatusOr<uint64_t> Number(std::string_view name, std::string_view value, uint64_t low,
                                uint64_t high) {
  if (value.empty() || value.size() > 18 ||
      value.find_first_not_of("0123456789") != std::string_view::npos) {
    return absl::InvalidArgumentError(Str(name) + ": " + Quoted(value) + " is not a whole number");
  }
  uint64_t n = 0;
  for (char c : value) n = n * 10 + static_cast<uint64_t>(c - '0');
  if (n < low || n > high) {
    return absl::InvalidArgumentError(Str(name) + ": " + std::to_string(n) + " is out of range (" +
                                      std::to_string(low) + " to " + std::to_string(high) + ")");
  }
  return n;
}

bool HttpsOrigin(std::string_view value) {
  static const std::regex kName(
      R"(https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(\.[A-Za-z0-9-]+)*(:([0-9]{1,5}))?)");
  static const std::regex kAddress(R"(https://\[[0-9A-Fa-f:.]+\](:([0-9]{1,5}))?)");
  std::match_results<std::string_view::const_iterator> m;
  const bool named = std::regex_match(value.begin(), value.end(), m, kName);
  if (!named && !std::regex_match(value.begin(), value.end(), m, kAddress)) return false;
  const std::string port = m[named ? 4 : 2].str();
  return port.empty() || (std::stoi(port) >= 1 && std::stoi(port) <= 65535);
}

// An absolute path without empty, "." or ".." components and without a final "/"; "/" itself
// only when `root_too`.
bool CleanAbsolute(std::string_view path, bool root_too) {
  if (path == "/") return root_too;
  if (path.empty() || path.front() != '/' || path.back() == '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  for (std::string_view part : Split(path.substr(1), '/')) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

using Setter = absl::Status (*)(std::string_view value, Settings* s);

absl::Status Error(std::string_view name, std::string_view value, std::string_view what) {
  return absl::InvalidArgumentError(Str(name) + ": " + Quoted(value) + " " + Str(what));
}

// Each setting by name: how its value is read into Settings.
const std::map<std::string, Setter, std::less<>>& Setters() {
  static const auto* setters = new std::map<std::string, Setter, std::less<>>{
      {"oa_url",
       [](std::string_view v, Settings* s) {
         if (!HttpsOrigin(v)) {
           return Error("oa_url", v, "is not an https origin (https://host[:port])");
         }
         s->oa_url = std::string(v);
         return absl::OkStatus();
       }},
      {"oa_ca_file",
       [](std::string_view v, Settings* s) {
         if (!v.empty() && !CleanAbsolute(v, false)) {
           return Error("oa_ca_file", v, "is not an absolute path");
         }
         s->oa_ca_file = std::string(v);
         return absl::OkStatus();
       }},
      {"max_removals",
       [](std::string_view v, Settings* s) {
         absl::StatusOr<uint64_t> n = Number("max_removals", v, 0, 999999999);
         if (!n.ok()) return n.status();
         s->max_removals = *n;
         return absl::OkStatus();
       }},
      {"quarantine_days",
       [](std::string_view v, Settings* s) {
         absl::StatusOr<uint64_t> n = Number("quarantine_days", v, 0, 9999);
         if (!n.ok()) return n.status();
         s->quarantine_days = static_cast<int>(*n);
         return absl::OkStatus();
       }},
      {"check_hours",
       [](std::string_view v, Settings* s) {
         absl::StatusOr<uint64_t> n = Number("check_hours", v, 0, 9999);
         if (!n.ok()) return n.status();
         s->check_period = absl::Hours(static_cast<int64_t>(*n));
         return absl::OkStatus();
       }},
      {"event_check_seconds",
       [](std::string_view v, Settings* s) {
         absl::StatusOr<uint64_t> n = Number("event_check_seconds", v, 0, 86400);
         if (!n.ok()) return n.status();
         s->event_check_interval = absl::Seconds(static_cast<int64_t>(*n));
         return absl::OkStatus();
       }},
      {"remove_under",
       [](std::string_view v, Settings* s) {
         std::vector<std::string> dirs;
         for (std::string_view dir : Split(v, ':')) {
           if (!CleanAbsolute(dir, false)) {
             return Error("remove_under", dir, "is not an absolute directory other than /");
           }
           dirs.emplace_back(dir);
         }
         s->remove_under = std::move(dirs);
         return absl::OkStatus();
       }},
      {"quarantine_copy_max",
       [](std::string_view v, Settings* s) {
         absl::StatusOr<uint64_t> n = Number("quarantine_copy_max", v, 0, uint64_t{1} << 40);
         if (!n.ok()) return n.status();
         s->quarantine_copy_max = static_cast<int64_t>(*n);
         return absl::OkStatus();
       }},
      {"mode",
       [](std::string_view v, Settings* s) {
         if (v == "enforce") {
           s->mode = Mode::kEnforce;
         } else if (v == "report") {
           s->mode = Mode::kReport;
         } else {
           return Error("mode", v, "is neither enforce nor report");
         }
         return absl::OkStatus();
       }},
      {"exit_uids",
       [](std::string_view v, Settings* s) {
         std::vector<uint32_t> uids;
         if (!v.empty()) {
           for (std::string_view part : Split(v, ',')) {
             part = Trim(part);
             absl::StatusOr<uint64_t> n = Number("exit_uids", part, 0, 4294967294u);
             if (!n.ok()) return Error("exit_uids", part, "is not a user id (0 to 4294967294)");
             uids.push_back(static_cast<uint32_t>(*n));
           }
         }
         s->exit_uids = std::move(uids);
         return absl::OkStatus();
       }},
      {"textfile_dir",
       [](std::string_view v, Settings* s) {
         if (!CleanAbsolute(v, true)) {
           return Error("textfile_dir", v, "is not an absolute directory");
         }
         s->textfile_dir = std::string(v);
         return absl::OkStatus();
       }},
  };
  return *setters;
}

std::string Octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Root's own and writable by no one else; `what` names it in the error.
absl::Status OnlyRootMayChange(const struct stat& st, const std::string& what) {
  if (st.st_uid != 0) {
    return absl::PermissionDeniedError(what + ": not owned by root (uid " +
                                       std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & 022) != 0) {
    return absl::PermissionDeniedError(what + ": writable by group or others (mode " +
                                       Octal(st.st_mode) + ")");
  }
  return absl::OkStatus();
}

}  // namespace

std::string_view ModeName(Mode mode) { return mode == Mode::kReport ? "report" : "enforce"; }

Settings BuildDefaults() {
  Settings s;
  s.oa_url = DULM_OA_BASE_URL;
  s.oa_ca_file = DULM_OA_CA_FILE;
  s.max_removals = DULM_MAX_REMOVALS;
  s.quarantine_days = DULM_QUARANTINE_DAYS;
  s.check_period = absl::Hours(DULM_CHECK_HOURS);
  s.event_check_interval = absl::Seconds(DULM_EVENT_CHECK_SECONDS);
  for (std::string_view dir : Split(DULM_REMOVE_UNDER, ':')) {
    if (!dir.empty()) s.remove_under.emplace_back(dir);
  }
  s.quarantine_copy_max = DULM_QUARANTINE_COPY_MAX;
  s.mode = Mode::kEnforce;
  s.textfile_dir = kDefaultTextfileDir;
  // Validated at configure time: digits separated by commas.
  for (std::string_view uid : Split(DULM_EXIT_UIDS, ',')) {
    if (!uid.empty()) s.exit_uids.push_back(static_cast<uint32_t>(std::stoul(std::string(uid))));
  }
  return s;
}

namespace {

// ParseSettings; with `all`, every error goes into it and parsing goes on after it.
absl::StatusOr<Settings> Parse(std::string_view text, std::string_view file,
                               const Settings& defaults, std::vector<std::string>* all) {
  Settings s = defaults;
  std::map<std::string, int, std::less<>> first_line;
  int number = 0;
  for (std::string_view line : Split(text, '\n')) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    // Gives true when parsing goes on after the error.
    absl::Status error;
    auto fail = [&](std::string_view what) {
      error = absl::InvalidArgumentError(Str(file) + ":" + std::to_string(number) + ": " +
                                         Str(what));
      if (all != nullptr) all->push_back(std::string(error.message()));
      return all != nullptr;
    };
    const size_t eq = line.find('=');
    const std::string_view name = Trim(line.substr(0, eq == std::string_view::npos ? 0 : eq));
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : Trim(line.substr(eq + 1));
    if (eq == std::string_view::npos || name.empty()) {
      if (fail("expected \"name = value\"")) continue;
      return error;
    }
    auto setter = Setters().find(name);
    if (setter == Setters().end()) {
      if (fail("unknown setting " + Quoted(name))) continue;
      return error;
    }
    auto [seen, inserted] = first_line.try_emplace(std::string(name), number);
    if (!inserted) {
      if (fail(Str(name) + " set again (first on line " + std::to_string(seen->second) + ")")) {
        continue;
      }
      return error;
    }
    if (absl::Status st = setter->second(value, &s); !st.ok()) {
      if (fail(std::string_view(st.message().data(), st.message().size()))) continue;
      return error;
    }
  }
  if (all != nullptr && !all->empty()) return absl::InvalidArgumentError(all->front());
  return s;
}

}  // namespace

absl::StatusOr<Settings> ParseSettings(std::string_view text, std::string_view file,
                                       const Settings& defaults) {
  return Parse(text, file, defaults, nullptr);
}

std::vector<std::string> SettingsErrors(std::string_view text, std::string_view file,
                                        const Settings& defaults) {
  std::vector<std::string> all;
  (void)Parse(text, file, defaults, &all);
  return all;
}

std::string FormatSettings(const Settings& s) {
  std::string out;
  auto line = [&out](std::string_view name, std::string_view value) {
    out.append(name).append(" = ").append(value).append("\n");
  };
  std::string under;
  for (const std::string& dir : s.remove_under) under += (under.empty() ? "" : ":") + dir;
  line("oa_url", s.oa_url);
  line("oa_ca_file", s.oa_ca_file);
  line("max_removals", std::to_string(s.max_removals));
  line("quarantine_days", std::to_string(s.quarantine_days));
  line("check_hours", std::to_string(absl::ToInt64Hours(s.check_period)));
  line("event_check_seconds", std::to_string(absl::ToInt64Seconds(s.event_check_interval)));
  line("remove_under", under);
  line("quarantine_copy_max", std::to_string(s.quarantine_copy_max));
  line("mode", ModeName(s.mode));
  line("textfile_dir", s.textfile_dir);
  std::string uids;
  for (uint32_t uid : s.exit_uids) uids += (uids.empty() ? "" : ",") + std::to_string(uid);
  line("exit_uids", uids);
  return out;
}

namespace {

constexpr char kFileHead[] =
    "# /etc/dulm/dulm.conf: the settings of dulm, the workstation agent; see dulm.conf(5).\n"
    "#\n"
    "# One setting a line, \"name = value\", the value as written (no quotes); a line that\n"
    "# starts with \"#\" is a comment. Each setting below is commented out at its default, the\n"
    "# value this build of dulm was made with: take off the \"#\" and change the value to set it.\n"
    "# The agent reads this file at start-up and again at the start of every check. A mistake\n"
    "# (an unknown name, a value out of range, a file that is not root's alone) ends the agent\n"
    "# at start-up, with the file and line; at a later check the settings in use stay.\n"
    "# check_hours and event_check_seconds take effect at the next start\n"
    "# (systemctl restart dulm), the others at the next check.\n";

// What each setting means, for the shipped file.
constexpr struct {
  const char* name;
  const char* text;
} kSettingTexts[] = {
    {"oa_url", "The OA server's origin, https://host[:port], without a path."},
    {"oa_ca_file",
     "The CA bundle the OA server's certificate is checked with (an absolute path);\n"
     "empty: the system's certificate store."},
    {"max_removals",
     "The most paths of one owner that one check removes, 0 to 999999999: an owner with\n"
     "more gets none removed, and a check with more than ten times as many of all owners\n"
     "removes nothing. 0 removes nothing."},
    {"quarantine_days",
     "Days a removed file is kept in quarantine before it is deleted, 0 to 9999; 0: no\n"
     "quarantine, a removal deletes at once."},
    {"check_hours", "Hours between scheduled checks, 0 to 9999; 0: no scheduled checks."},
    {"event_check_seconds",
     "The least seconds between a check's end and a check that the file-system watch starts,\n"
     "0 to 86400; 0: no watch."},
    {"remove_under",
     "The directories below which matches are removed, separated by \":\" (absolute, not\n"
     "\"/\"); a match anywhere else is reported and kept."},
    {"quarantine_copy_max",
     "The largest file (bytes, 0 to 1099511627776) copied into the quarantine of the home's\n"
     "file system when the file's own file system has none; 0: never copied."},
    {"mode",
     "enforce: matches are removed once the server has the report; report: every match is\n"
     "reported and kept (\"kept, report-only\")."},
    {"textfile_dir",
     "Where the agent writes dulm.prom after each check, for node-exporter's textfile\n"
     "collector, when that directory exists (an absolute directory)."},
    {"exit_uids",
     "User ids, separated by \",\", that may stop the agent through the control API's /exit\n"
     "besides root and the user of the companion program's listener on 127.0.0.1:18099;\n"
     "empty: none."},
};

}  // namespace

std::string DefaultConfigFile(const Settings& defaults) {
  std::string out = kFileHead;
  const std::string settings = FormatSettings(defaults);
  for (std::string_view line : Split(settings, '\n')) {
    if (line.empty()) continue;
    const std::string_view name = line.substr(0, line.find(" = "));
    out += "\n";
    for (const auto& t : kSettingTexts) {
      if (name != t.name) continue;
      for (std::string_view text : Split(t.text, '\n')) out.append("# ").append(text) += "\n";
    }
    while (line.back() == ' ') line.remove_suffix(1);  // "#oa_ca_file =" for an empty one
    out.append("#").append(line) += "\n";
  }
  return out;
}

absl::StatusOr<std::string> ReadRootFile(const std::string& path, size_t max_bytes, bool* absent) {
  *absent = false;
  utils::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      *absent = true;
      return std::string();
    }
    return utils::PathError("open", path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return utils::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return absl::FailedPreconditionError(path + ": not a regular file");
  if (absl::Status s = OnlyRootMayChange(st, path); !s.ok()) return s;
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat dir_st;
  if (::stat(dir.c_str(), &dir_st) != 0) return utils::PathError("stat", dir, errno);
  if (absl::Status s = OnlyRootMayChange(dir_st, dir); !s.ok()) return s;
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    return absl::FailedPreconditionError(path + ": larger than " + std::to_string(max_bytes) +
                                         " bytes");
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return utils::PathError("read", path, errno);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > max_bytes) {
      return absl::FailedPreconditionError(path + ": larger than " + std::to_string(max_bytes) +
                                           " bytes");
    }
  }
  return text;
}

absl::StatusOr<Settings> ReadSettingsFile(const std::string& path, const Settings& defaults) {
  bool absent = false;
  absl::StatusOr<std::string> text = ReadRootFile(path, 1 << 20, &absent);
  if (!text.ok()) return text.status();
  if (absent) return defaults;
  return ParseSettings(*text, path, defaults);
}

Configuration::Configuration(Settings defaults, std::string path, std::string allow_path)
    : defaults_(std::move(defaults)), path_(std::move(path)), allow_path_(std::move(allow_path)),
      current_(defaults_) {}

absl::Status Configuration::Reload() {
  absl::StatusOr<Settings> read = ReadSettingsFile(path_, defaults_);
  if (read.ok() && !allow_path_.empty()) {
    absl::StatusOr<AllowList> allow = ReadAllowListFile(allow_path_);
    if (allow.ok()) {
      read->allow = *std::move(allow);
    } else {
      read = allow.status();
    }
  }
  sync::MutexLock lock(&mu_);
  error_ = read.status();
  if (read.ok()) current_ = *std::move(read);
  return error_;
}

Settings Configuration::Current() const {
  sync::MutexLock lock(&mu_);
  return current_;
}

absl::Status Configuration::Error() const {
  sync::MutexLock lock(&mu_);
  return error_;
}

}  // namespace dulm::config
