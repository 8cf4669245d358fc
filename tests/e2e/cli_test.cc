// The command line of the built binary: version, usage, option errors and their statuses.

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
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

}  // namespace
}  // namespace dulm::e2e
