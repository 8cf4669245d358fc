#include "platform/systemd/unit.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace dulm::systemd {
namespace {

using ::testing::HasSubstr;

TEST(UnitTest, QuoteArgKeepsEveryArgumentOneWord) {
  const struct {
    std::string arg;
    std::string quoted;
  } kCases[] = {
      {"run", R"("run")"},
      {"", R"("")"},
      {"/srv/my home", R"("/srv/my home")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\b)", R"("a\\b")"},
      {"100%", R"("100%%")"},
      {"%h", R"("%%h")"},
      {"$HOME", R"("$$HOME")"},
      {"${A}", R"("$${A}")"},
      {";", R"(";")"},
      {"-x", R"("-x")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("a\x01" "b\x7f", 4), R"("a\x01b\x7f")"},
      {"家/目录", R"("家/目录")"},
      {"a\xff" "b", R"("a\xffb")"},          // not UTF-8
      {"\xe6\x96", R"("\xe6\x96")"},         // a truncated sequence
      {"'single'", R"("'single'")"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.quoted, QuoteArg(c.arg)) << c.arg;
}

TEST(UnitTest, ExecutablePathKeepsDollarSigns) {
  EXPECT_EQ(R"("/opt/a b/$x/100%%/dulm")", QuoteExecutable("/opt/a b/$x/100%/dulm"));
}

TEST(UnitTest, CheckExecutableRefusesWhatSystemdRefuses) {
  const struct {
    const char* path;
    bool ok;
  } kCases[] = {{"/usr/local/bin/dulm", true}, {"/opt/a b/100%/$x;y/家", true},
                {"dulm", false},             {"", false},
                {"/a\"b", false},            {"/a'b", false},
                {"/a\\b", false},            {"/a\nb", false}};
  for (const auto& c : kCases) EXPECT_EQ(c.ok, CheckExecutable(c.path).ok()) << c.path;
}

TEST(UnitTest, RenderUnit) {
  EXPECT_EQ(
      "[Unit]\n"
      "Description=dulm program check daemon for lindgrove\n"
      "\n"
      "[Service]\n"
      "ExecStart=\"/usr/local/bin/dulm\" \"-service\" \"run\" \"-config\" \"/srv/dulm 100%%\"\n"
      "Restart=always\n"
      "RestartSec=120\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      RenderUnit("dulm program check daemon for lindgrove", "/usr/local/bin/dulm",
                 {"-service", "run", "-config", "/srv/dulm 100%"}));
  EXPECT_THAT(RenderUnit("50% \n done", "/x", {}), HasSubstr("Description=50%%   done\n"));
  EXPECT_EQ(
      "[Unit]\n"
      "Description=d\n"
      "Documentation=man:d(8)\n"
      "\n"
      "[Service]\n"
      "ExecStart=\"/x\"\n"
      "Restart=always\n"
      "RestartSec=120\n"
      "# why\n"
      "Nice=10\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      RenderUnit("d", "/x", {}, {"Documentation=man:d(8)"}, {"# why", "Nice=10"}));
}

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "systemd-analyze is not installed";
    }
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/dulm-unit-XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs systemd-analyze verify on `unit` saved as dulm.service; gives its output and status.
  std::pair<int, std::string> Verify(const std::string& unit) {
    std::string path = dir_ + "/dulm.service";
    std::ofstream(path) << unit;
    FILE* p = ::popen(("systemd-analyze verify " + path + " 2>&1").c_str(), "r");
    std::string out;
    std::array<char, 512> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  std::string dir_;
};

TEST_F(VerifyTest, RenderedUnitPassesSystemdAnalyzeVerify) {
  std::string unit = RenderUnit("dulm program check daemon for lindgrove", "/bin/true",
                                {"-service", "run", "-config",
                                 "/srv/my home/\"q\" 'x' 100% $HOME ${X} ; \\ 家\n\t\x01"});
  auto [status, out] = Verify(unit);
  EXPECT_EQ(0, status) << unit << out;
  EXPECT_EQ("", out) << unit;
}

TEST_F(VerifyTest, ExecutablePathReachesSystemdUnchanged) {
  // systemd names the executable it would start when that file is missing: its text is the
  // path after systemd's own unquoting.
  std::string exe = dir_ + "/no such dir/100% $x;y/dulm";
  auto [status, out] = Verify(RenderUnit("d", exe, {"-service", "run"}));
  EXPECT_NE(0, status);
  EXPECT_THAT(out, HasSubstr("Command " + exe + " is not executable")) << out;
}

}  // namespace
}  // namespace dulm::systemd
