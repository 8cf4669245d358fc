#include "service/service_config.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <fstream>
#include <string>

#include "absl/status/statusor.h"
#include "gtest/gtest.h"
#include "platform/systemd/service.h"
#include "platform/testing/temp_dir.h"

namespace dulm::service {
namespace {

// The unit that `-service install` writes and the package ships, with its hardening and
// priority lines: systemd-analyze verify takes it without a word.
TEST(ServiceConfigTest, TheUnitPassesSystemdAnalyzeVerify) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  testing::TempDir dir("dulm-service-config");
  absl::StatusOr<std::string> unit = systemd::UnitFile(ServiceConfig("/opt/dulm"), "/bin/true");
  ASSERT_TRUE(unit.ok()) << unit.status();
  for (const char* line : {"CPUWeight=idle\n", "IOWeight=10\n"}) {
    EXPECT_NE(unit->find(line), std::string::npos) << line;
  }
  const std::string path = dir.path() + "/dulm.service";
  std::ofstream(path) << *unit;
  FILE* p = ::popen(("systemd-analyze verify --man=no " + path + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 512> buf;
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << *unit << out;
  EXPECT_EQ(out, "") << *unit;
}

}  // namespace
}  // namespace dulm::service
