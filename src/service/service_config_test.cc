/*
 * Builds the service and slice units from ServiceConfig, checks where the slice settings land,
 * then has systemd-analyze judge both files from a temporary directory.
 */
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
// priority lines, and the slice it runs in: systemd-analyze verify takes both without a word.
TEST(ServiceConfigTest, TheUnitAndItsSlicePassSystemdAnalyzeVerify) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  testing::TempDir dir("dulm-service-config");
  const systemd::Config config = ServiceConfig("/opt/dulm");
  // /bin/true stands in for the agent because verify complains about a program that does not
  // exist.
  absl::StatusOr<std::string> unit = systemd::UnitFile(config, "/bin/true");
  ASSERT_TRUE(unit.ok()) << unit.status();
  const std::string slice = systemd::SliceUnitFile(config);
  EXPECT_EQ("dulm.slice", config.SliceName);
  EXPECT_NE(unit->find("\nSlice=dulm.slice\n"), std::string::npos) << *unit;
  // The weights belong to the slice alone; in the service unit they would rank it only within its
  // slice.
  for (const char* line : {"\nCPUWeight=idle\n", "\nIOWeight=10\n"}) {
    EXPECT_NE(slice.find(line), std::string::npos) << line;
    EXPECT_EQ(unit->find(line), std::string::npos) << line;
  }
  std::ofstream(dir.path() + "/dulm.service") << *unit;
  std::ofstream(dir.path() + "/dulm.slice") << slice;
  // --man=no keeps verify from looking up dulm(8), and 2>&1 brings its messages into the pipe.
  FILE* p = ::popen(("systemd-analyze verify --man=no " + dir.path() + "/dulm.service " +
                     dir.path() + "/dulm.slice 2>&1")
                        .c_str(),
                    "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 512> buf;
  // Drains the pipe before pclose, so the child cannot block on a full pipe while it is being
  // waited for.
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << *unit << slice << out;
  // Verify can warn and still exit with 0, so silence is required as well.
  EXPECT_EQ(out, "") << *unit << slice;
}

}  // namespace
}  // namespace dulm::service
