// What the service integration needs of the machine: whether systemd runs it, the unit
// directory, systemctl, the running executable, the standard-error stream and the stop signals
// (the time of day comes from the service's Env).
// One seam, so tests replace systemctl and the unit directory.

#ifndef DULM_PLATFORM_SYSTEMD_HOST_H_
#define DULM_PLATFORM_SYSTEMD_HOST_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace dulm::systemd {

class Host {
 public:
  virtual ~Host() = default;

  // True when systemd is the init system (/run/systemd/system is present).
  virtual bool HasSystemd() const = 0;

  // The directory of system unit files ("/etc/systemd/system").
  virtual std::string UnitDir() const = 0;

  // The directories where packages install their unit files ("/usr/lib/systemd/system",
  // "/lib/systemd/system").
  virtual std::vector<std::string> PackageUnitDirs() const = 0;

  // Runs systemctl with `args` and waits for it. Errors: it cannot be started, or it ended
  // with a non-zero status (the message holds its standard error).
  [[nodiscard]] virtual absl::Status Systemctl(const std::vector<std::string>& args) = 0;

  // The absolute path of the running executable.
  virtual absl::StatusOr<std::string> Executable() const = 0;

  // True when standard error is the journal's stream (systemd runs this process).
  virtual bool StderrIsJournal() const = 0;

  // Writes `text` to standard error in full.
  [[nodiscard]] virtual absl::Status WriteStderr(std::string_view text) = 0;

  // Blocks until the process receives SIGINT or SIGTERM. Until the call the signals keep their
  // default handling; during it they only wake the caller.
  virtual void WaitForStop() = 0;
};

// The machine itself. Thread-safe.
Host& SystemHost();

}  // namespace dulm::systemd

#endif  // DULM_PLATFORM_SYSTEMD_HOST_H_
