// A stand-in machine for tests of the service integration: a unit directory in a temp dir, a
// systemctl that records its calls and fails the commands it is told to, standard error kept as
// text, a fixed time of day. Test-only.
#ifndef DULM_PLATFORM_SYSTEMD_FAKE_HOST_H_
#define DULM_PLATFORM_SYSTEMD_FAKE_HOST_H_

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_join.h"
#include "platform/systemd/host.h"

namespace dulm::systemd {

// A machine with a unit directory in a temp dir and a systemctl that records its calls.
class FakeHost : public Host {
 public:
  FakeHost() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/dulm-svc-XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~FakeHost() override { std::filesystem::remove_all(dir_); }

  bool HasSystemd() const override { return systemd; }
  std::string UnitDir() const override { return dir_; }
  std::vector<std::string> PackageUnitDirs() const override {
    return {dir_ + "/usr-lib", dir_ + "/lib"};
  }
  absl::Status Systemctl(const std::vector<std::string>& args) override {
    std::string cmd = absl::StrJoin(args, " ");
    calls.push_back(cmd);
    auto it = failing.find(cmd);
    if (it != failing.end()) return absl::InternalError(it->second);
    return absl::OkStatus();
  }
  absl::StatusOr<std::string> Executable() const override { return exe; }
  bool StderrIsJournal() const override { return journal; }
  absl::Status WriteStderr(std::string_view text) override {
    if (!stderr_error.ok()) return stderr_error;
    err.append(text);
    return absl::OkStatus();
  }
  void WaitForStop() override { calls.push_back("<wait for stop>"); }

  bool systemd = true;
  bool journal = false;
  std::string exe = "/usr/local/bin/dulm";
  std::map<std::string, std::string> failing;  // systemctl command -> its error
  absl::Status stderr_error;
  std::vector<std::string> calls;
  std::string err;

 private:
  std::string dir_;
};

}  // namespace dulm::systemd

#endif  // DULM_PLATFORM_SYSTEMD_FAKE_HOST_H_
