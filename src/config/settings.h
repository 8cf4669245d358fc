// The agent's settings: one value, resolved from the build's defaults and the configuration
// file, and handed down to what needs it. Nothing reads a setting from anywhere else.
//
// The configuration file (/etc/dulm/dulm.conf), one setting a line:
//   file    := { line "\n" }
//   line    := blank | blank "#" text | blank name blank "=" blank value blank
//   blank   := { " " | "\t" }
// A "#" begins a comment only at the start of a line (after blanks): elsewhere it is part of
// the value. A line may end in "\r". Each name at most once. Values are taken as written, with
// no quotes and no escapes:
//   oa_url               https://host[:port], no path and no trailing "/"
//   oa_ca_file           an absolute path, or nothing: the system's certificate store
//   max_removals         0 to 999999999     quarantine_days      0 to 9999
//   check_hours          0 to 9999          event_check_seconds  0 to 86400
//   remove_under         absolute directories other than "/", separated by ":"
//   quarantine_copy_max  0 to 1099511627776 (bytes; 0: never copied)
//   mode                 enforce | report
//   textfile_dir         an absolute directory
//   exit_uids            user ids (0 to 4294967294) separated by ",", or nothing
// Numbers are decimal digits. A name the file leaves out keeps the build's default.

#ifndef DULM_CONFIG_SETTINGS_H_
#define DULM_CONFIG_SETTINGS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "config/allow_list.h"
#include "platform/sync/mutex.h"

namespace dulm::config {

// Where the agent and dulmctl read the settings.
inline constexpr char kConfigFile[] = "/etc/dulm/dulm.conf";
// Where the agent's checks and dulmctl read the allow list (config/allow_list.h).
inline constexpr char kAllowListFile[] = "/etc/dulm/allow.list";

enum class Mode {
  kEnforce,  // matched paths are removed once the report is accepted
  kReport,   // every match is reported and kept ("kept, report-only: <path>")
};

// "enforce", "report".
std::string_view ModeName(Mode mode);

struct Settings {
  std::string oa_url;                      // the OA server's origin
  std::string oa_ca_file;                  // its CA bundle; empty: the system's store
  uint64_t max_removals = 0;               // per owner and check
  int quarantine_days = 0;                 // 0: no quarantine, removals unlink
  absl::Duration check_period;             // check_hours; zero: no scheduled checks
  absl::Duration event_check_interval;     // event_check_seconds; zero: no watch
  std::vector<std::string> remove_under;   // where matched paths may be removed
  int64_t quarantine_copy_max = 0;         // largest file copied into the home's folder
  Mode mode = Mode::kEnforce;
  std::string textfile_dir;                // where dulm.prom goes, when it exists
  AllowList allow;                         // from the allow list's own file (Configuration)
  // Who may stop the agent through /exit besides root and the user of the companion program's
  // listener (http::ExitPolicy).
  std::vector<uint32_t> exit_uids;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The build's defaults: the CMake cache values this build was configured with (DULM_OA_BASE_URL,
// DULM_OA_CA_FILE, DULM_MAX_REMOVALS, DULM_QUARANTINE_DAYS, DULM_CHECK_HOURS,
// DULM_EVENT_CHECK_SECONDS, DULM_REMOVE_UNDER, DULM_QUARANTINE_COPY_MAX, DULM_EXIT_UIDS), mode
// enforce, textfile_dir /var/lib/prometheus/node-exporter.
Settings BuildDefaults();

// The settings of configuration text `text` over `defaults`. Errors name `file` and the line:
//   /etc/dulm/dulm.conf:7: unknown setting "chek_hours"
//   /etc/dulm/dulm.conf:2: expected "name = value"
//   /etc/dulm/dulm.conf:4: check_hours set again (first on line 3)
//   /etc/dulm/dulm.conf:5: max_removals: "ten" is not a whole number
//   /etc/dulm/dulm.conf:5: quarantine_days: 10000 is out of range (0 to 9999)
//   /etc/dulm/dulm.conf:6: mode: "enforcing" is neither enforce nor report
//   /etc/dulm/dulm.conf:8: oa_url: "http://oa" is not an https origin (https://host[:port])
//   /etc/dulm/dulm.conf:9: oa_ca_file: "ca.pem" is not an absolute path
//   /etc/dulm/dulm.conf:9: remove_under: "home" is not an absolute directory other than /
//   /etc/dulm/dulm.conf:10: exit_uids: "alice" is not a user id (0 to 4294967294)
absl::StatusOr<Settings> ParseSettings(std::string_view text, std::string_view file,
                                       const Settings& defaults);

// Every error of configuration text `text`, in order of line, each as ParseSettings gives it
// (parsing goes on after each); empty when the text is valid.
std::vector<std::string> SettingsErrors(std::string_view text, std::string_view file,
                                        const Settings& defaults);

// The settings as text, one "name = value" line each in the order above: what dulmctl shows and
// what the file would hold to give them.
std::string FormatSettings(const Settings& settings);

// The configuration file the package ships as /etc/dulm/dulm.conf: a few lines on the file,
// then each setting, in the order of FormatSettings, with what it means and commented out at
// its value in `defaults` ("#max_removals = 1000"). Taking the "#" off every setting line gives
// a file whose settings are `defaults`.
std::string DefaultConfigFile(const Settings& defaults);

// The content of a file that only root may change: a regular file (a symbolic link is
// followed), owned by root, writable by neither group nor others, in a directory of which the
// same holds, of at most `max_bytes`. An absent file gives OK with `*absent` set. Errors:
//   /etc/dulm/dulm.conf: not owned by root (uid 1000)
//   /etc/dulm/dulm.conf: writable by group or others (mode 0664)
//   /etc/dulm: writable by group or others (mode 0777)
//   /etc/dulm/dulm.conf: not a regular file
//   /etc/dulm/dulm.conf: larger than 1048576 bytes
//   /etc/dulm/dulm.conf: open: permission denied
absl::StatusOr<std::string> ReadRootFile(const std::string& path, size_t max_bytes, bool* absent);

// The settings of the file at `path` over `defaults` (ReadRootFile, then ParseSettings): the
// defaults when there is no file.
absl::StatusOr<Settings> ReadSettingsFile(const std::string& path, const Settings& defaults);

// The settings in use, and the files they come from: read at start-up and again at every check.
// Thread-safe.
class Configuration {
 public:
  // `allow_path` is the allow list's file (ReadAllowListFile), which gives Settings::allow;
  // empty: none.
  Configuration(Settings defaults, std::string path, std::string allow_path = "");

  // Reads the files again. OK: their settings are in use from now on. Otherwise (either file
  // unusable) the settings in use stay as they were, and the error is kept (Error) until a
  // read succeeds.
  absl::Status Reload();
  // The settings in use: the defaults until the first Reload that succeeds.
  Settings Current() const;
  // The error of the last Reload; OK when it succeeded (or before the first).
  absl::Status Error() const;
  const std::string& path() const { return path_; }

 private:
  // Constant after construction.
  const Settings defaults_;
  const std::string path_;
  const std::string allow_path_;
  // Guarded by mu_.
  mutable sync::Mutex mu_;
  Settings current_ GUARDED_BY(mu_);
  absl::Status error_ GUARDED_BY(mu_);
};

}  // namespace dulm::config

#endif  // DULM_CONFIG_SETTINGS_H_
