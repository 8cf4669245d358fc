// The command line of the built binary: version, usage, option errors and their statuses.

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"
#include "tests/e2e/process.h"

namespace dulm::e2e {
namespace {

std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -config string\n"
         "    \tConfig path.\n"
         "  -debug\n"
         "    \tDebug Logging\n"
         "  -help\n"
         "    \tPrint command line usage\n"
         "  -service string\n"
         "    \tControl the system service.\n"
         "  -version\n"
         "    \tPrint version\n";
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }

  // Every path under the temp directory.
  std::vector<std::string> Tree() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      out.push_back(e.path().string());
    }
    return out;
  }

  dulm::testing::TempDir tmp_{"dulm-cli"};
  std::string dir_;
};

TEST_F(CliTest, InformationalOptionsAndErrors) {
  const std::string prog = "./dulm";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } kCases[] = {
      {{"-version"}, 0, "Version: 1.0.3-main\n", ""},
      {{"--version", "-help"}, 0, "Version: 1.0.3-main\n", ""},
      {{"-help", "-version"}, 0, "Version: 1.0.3-main\n", ""},
      {{"-version=false", "-help"}, 0, "", Usage(prog)},
      {{"-help"}, 0, "", Usage(prog)},
      {{"-h"}, 0, "", Usage(prog)},
      {{"--h", "-x"}, 0, "", Usage(prog)},
      {{"-x"}, 2, "", "flag provided but not defined: -x\n" + Usage(prog)},
      {{"-version", "-x"}, 2, "", "flag provided but not defined: -x\n" + Usage(prog)},
      {{"-debug=maybe"}, 2, "",
       "invalid boolean value \"maybe\" for -debug: parse error\n" + Usage(prog)},
      {{"-config"}, 2, "", "flag needs an argument: -config\n" + Usage(prog)},
      {{"---x"}, 2, "", "bad flag syntax: ---x\n" + Usage(prog)},
      {{"-version", "--", "-x"}, 0, "Version: 1.0.3-main\n", ""},
      {{"-version", "run", "-x"}, 0, "Version: 1.0.3-main\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    RunSpec spec;
    spec.argv = {prog};
    spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
    spec.cwd = dir_;
    RunResult r = RunDulm(spec);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
  }
  EXPECT_TRUE(Tree().empty());
}

TEST_F(CliTest, UsageNamesTheInvocationPath) {
  RunSpec spec;
  spec.argv = {"/opt/x/dulm-agent", "-h"};
  RunResult r = RunDulm(spec);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(Usage("/opt/x/dulm-agent"), r.err);
}

TEST_F(CliTest, VersionTouchesNoFile) {
  std::filesystem::create_directories(dir_ + "/h/logs");
  std::filesystem::create_directories(dir_ + "/h/run");
  const std::string derived = dir_ + "/derived";  // what HomePath would create
  const std::vector<RunSpec> kSpecs = {
      {{derived + "/dulm-amd64-v1.0", "-version"}, {}, dir_},
      {{derived + "/dulm-amd64-v1.0", "-version"}, {"DULM_HOME=" + dir_ + "/h"}, dir_},
      {{derived + "/dulm-amd64-v1.0", "-config", dir_ + "/h", "-version"}, {}, dir_},
      {{derived + "/dulm-amd64-v1.0", "-config", dir_ + "/none", "-version", "-debug"}, {}, dir_},
  };
  for (const RunSpec& spec : kSpecs) {
    RunResult r = RunDulm(spec);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Version: 1.0.3-main\n", r.out);
    EXPECT_EQ("", r.err);
  }
  EXPECT_EQ((std::vector<std::string>{dir_ + "/h", dir_ + "/h/logs", dir_ + "/h/run"}),
            [&] {
              auto t = Tree();
              std::sort(t.begin(), t.end());
              return t;
            }());
}

// The service actions of the real binary on a stand-in systemd host under bubblewrap:
// /run/systemd/system present, the unit directory in the fixture root, and a systemctl that
// records its calls (and fails "start").
TEST_F(CliTest, ServiceActionsSayWhatWasDoneAndExitZero) {
  const std::string root = dir_ + "/root";
  for (const char* d : {"/run/systemd/system", "/etc/systemd/system", "/usr/bin", "/bin",
                        "/home/agent/logs", "/home/agent/run"}) {
    std::filesystem::create_directories(root + d);
  }
  dulm::testing::WriteFile(root + "/usr/bin/systemctl",
                           "#!/bin/sh\necho \"$@\" >> /systemctl.calls\n"
                           "[ \"$1\" = start ] && { echo 'unit not found' >&2; exit 5; }\nexit 0\n");
  std::filesystem::permissions(root + "/usr/bin/systemctl", std::filesystem::perms(0755));
  auto run = [&](const std::string& action) {
    RunSpec spec;
    spec.binary = DULM_SANDBOX;
    spec.argv = {DULM_SANDBOX, root, "--ro", "/bin/sh", "/bin/sh", "--", DULM_BINARY,
                 "-service", action, "-config", "/home/agent"};
    spec.env = {"PATH=/usr/bin:/bin"};
    return RunDulm(spec);
  };
  const struct {
    const char* action;
    int status;
    std::string out;
    std::string err;  // a part of standard error
  } kCases[] = {
      {"install", 0, "dulm service installed\n", ""},
      {"install", 1, "", "Failed to install dulm Program Service: unit file "
                         "/etc/systemd/system/dulm.service already exists\n"},
      {"start", 1, "", "Failed to start dulm Program Service: systemctl start dulm.service: "
                       "exit status 5: unit not found"},
      {"stop", 0, "dulm service stopped\n", ""},
      {"restart", 0, "dulm service restarted\n", ""},
      {"uninstall", 0, "dulm service uninstalled\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.action);
    RunResult r = run(c.action);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    if (std::string(c.action) == "install" && c.status == 0) {
      const std::string unit = dulm::testing::ReadFile(root + "/etc/systemd/system/dulm.service");
      EXPECT_NE(unit.find("/home/agent"), std::string::npos) << unit;  // the home it was given
    }
  }
  EXPECT_EQ(dulm::testing::ReadFile(root + "/systemctl.calls"),
            "daemon-reload\nenable dulm.service\nstart dulm.service\nstop dulm.service\n"
            "restart dulm.service\ndisable dulm.service\ndaemon-reload\n");
  EXPECT_FALSE(std::filesystem::exists(root + "/etc/systemd/system/dulm.service"));
}

}  // namespace
}  // namespace dulm::e2e
