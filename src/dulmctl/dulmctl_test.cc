/*
 * Runs the whole program inside the test process through Run, with string streams in place of the
 * terminal, and compares the exit status and the text written. One test walks a table of command
 * lines, one looks for the synopsis lines in the usage text, and one writes real configuration
 * files into a temporary directory and checks the errors reported for them. Whether a run counts
 * as root is a value in the context, but the test with files also needs the process itself to be
 * root.
 */
#include "dulmctl/dulmctl.h"

#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"

namespace dulm::dulmctl {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What one run left behind. The two streams are kept apart so that a test can demand that one of
// them stayed empty.
struct Result {
  int status;
  std::string out, err;
};

// Runs the program on the words a user would type after its name. `root` only fills the context
// and changes nothing about the process; `etc` is the directory in which both the configuration
// file and the allow list are looked for.
Result RunWith(std::vector<std::string> args, bool root,
               const std::string& etc = "/nonexistent") {
  std::ostringstream out, err;
  const Context ctx{.out = out,
                    .err = err,
                    .home = "/nonexistent/home",
                    .config_file = etc + "/dulm.conf",
                    .allow_file = etc + "/allow.list",
                    .root = root};
  // Run discards the first word as the invocation path, so without this one the first argument
  // under test would be lost.
  args.insert(args.begin(), "dulmctl");
  const int status = Run(args, ctx);
  return {status, out.str(), err.str()};
}

// What ends before anything on the machine is looked at: help, command-line errors, and the
// refusal of a user who is not root.
TEST(DulmctlTest, CommandLineAndExitStatus) {
  // Each row gives the words, the root flag, the expected status and how standard error begins.
  // Rows with root false and status 0 or 2 show what is answered before root is asked for; those
  // with "must be run as root" show that a correct command line goes no further.
  const struct {
    std::vector<std::string> args;
    bool root;
    int status;
    const char* err;  // the start of standard error
  } kCases[] = {
      {{"-h"}, true, 0, "Usage of dulmctl:\n"},
      {{"--help"}, false, 0, "Usage of dulmctl:\n"},
      {{}, true, 2, "no command given\nUsage of dulmctl:\n"},
      {{"frobnicate"}, true, 2, "unknown command: frobnicate\nUsage of dulmctl:\n"},
      {{"-x", "quarantine"}, true, 2, "flag provided but not defined: -x\n"},
      {{"-home"}, true, 2, "flag needs an argument: -home\n"},
      {{"quarantine", "-h"}, false, 0, "Usage of dulmctl quarantine:\n"},
      {{"quarantine", "list", "-h"}, false, 0, "Usage of dulmctl quarantine:\n"},
      {{"quarantine"}, true, 2, "quarantine: no command given\nUsage of dulmctl quarantine:"},
      {{"quarantine", "frob"}, true, 2, "quarantine: unknown command: frob\n"},
      {{"quarantine", "list", "extra"}, true, 2, "list: unexpected argument extra\n"},
      {{"quarantine", "list", "-json=maybe"}, true, 2, "invalid boolean value \"maybe\""},
      {{"quarantine", "purge", "-older-than", "soon"}, true, 2,
       "invalid value \"soon\" for flag -older-than: not a number of days\n"},
      {{"quarantine", "purge", "-older-than", "-1"}, true, 2, "invalid value \"-1\""},
      {{"quarantine", "purge", "-older-than", "7x"}, true, 2, "invalid value \"7x\""},
      {{"quarantine", "restore"}, true, 2, "restore: no id given\n"},
      {{"quarantine", "restore", "-to"}, true, 2, "flag needs an argument: -to\n"},
      {{"quarantine", "restore", "--row", "QQ", "1767085200-0123abcd"}, true, 2,
       "restore: ids and -row exclude each other\n"},
      {{"quarantine", "list"}, false, 1, "dulmctl: must be run as root\n"},
      {{"quarantine", "restore", "1767085200-0123abcd"}, false, 1,
       "dulmctl: must be run as root\n"},
      {{"-home", "/srv", "quarantine", "purge"}, false, 1, "dulmctl: must be run as root\n"},
      {{"config"}, true, 2, "config: no command given\nUsage of dulmctl config:\n"},
      {{"config", "test"}, true, 2, "config: unknown command: test\n"},
      {{"config", "check", "a", "b"}, true, 2, "check: unexpected argument b\n"},
      {{"config", "-h"}, false, 0, "Usage of dulmctl config:\n"},
      {{"config", "check"}, false, 1, "dulmctl: must be run as root\n"},
      {{"check", "-wait", "soon"}, true, 2,
       "invalid value \"soon\" for flag -wait: not a number of seconds\n"},
      {{"check", "--wait=-1"}, true, 2, "invalid value \"-1\" for flag -wait"},
      {{"check", "now"}, true, 2, "check: unexpected argument now\n"},
      {{"check", "-h"}, false, 0, "Usage of dulmctl check:\n"},
      {{"check"}, false, 2, "dulmctl: must be run as root\n"},  // 1 would say "findings"
      {{"check", "--wait", "0"}, true, 2,
       "dulmctl: check: the agent does not run (no port in /nonexistent/home/run/dulm.sock)\n"},
  };
  for (const auto& c : kCases) {
    // Added to each failure message, because the checks in the loop share the same lines and would
    // not tell which row failed.
    const std::string name = ::testing::PrintToString(c.args);
    const Result r = RunWith(c.args, c.root);
    EXPECT_EQ(r.status, c.status) << name << "\n" << r.err;
    // A prefix is enough here, since the usage text often follows the message.
    EXPECT_THAT(r.err, StartsWith(c.err)) << name;
    // Holds for help as well: ParseFlags writes the usage text to standard error.
    EXPECT_EQ(r.out, "") << name;
    // Status 2 for a command-line error comes with the usage text. `check` also gives 2 when not
    // run as root and when no agent runs; those messages begin with "dulmctl: " and have no usage
    // text, so they are left out.
    if (c.status == 2 && !r.err.starts_with("dulmctl: ")) {
      EXPECT_THAT(r.err, HasSubstr("Usage of ")) << name;
    }
  }
}

// Guards the splitting of the synopses: quarantine has several forms in one string, and each must
// come out on its own line behind "dulmctl ". The "-home" entry guards the options part, whose
// heading line is cut off. Run without root, as help must work for anyone.
TEST(DulmctlTest, UsageListsEveryForm) {
  const Result r = RunWith({"-h"}, false);
  for (const char* form :
       {"dulmctl [-home DIR] COMMAND [ARGS]\n", "dulmctl quarantine list [--json] [--row NAME]\n",
        "dulmctl quarantine restore [-to DIR] [--allow] ID...\n",
        "dulmctl quarantine restore [-to DIR] [--allow] --row NAME\n",
        "dulmctl quarantine purge [-older-than DAYS]\n", "dulmctl config check [FILE]\n",
       "dulmctl check [--wait SECONDS]\n",
       "  -home string\n"}) {
    EXPECT_THAT(r.err, HasSubstr(form));
  }
}

// config check: the agent's own reading of the files, every error with its file and line.
TEST(DulmctlTest, ConfigCheckGivesEveryErrorOfTheFiles) {
  ASSERT_EQ(0u, ::geteuid()) << "the ownership cases need root (the tests run as root)";
  dulm::testing::TempDir dir("dulmctl-config");
  // Sets the directory's mode outright, so that the result does not depend on how TempDir made it.
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
  const std::string conf = dir.path() + "/dulm.conf", allow = dir.path() + "/allow.list";
  // The mode is part of what is tested, so it is set by chmod after writing, where the umask has
  // no say.
  auto put = [](const std::string& path, const std::string& text, mode_t mode) {
    dulm::testing::WriteFile(path, text);
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
  };
  // Neither file: the defaults and an empty list are valid; a file named is not.
  Result r = RunWith({"config", "check"}, true, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // Joined so that one comparison demands silence on both streams.
  EXPECT_EQ(r.out + r.err, "");
  r = RunWith({"config", "check", conf}, true, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, conf + ": no such file\n");

  // A commented-out setting beside a live one, and in the allow list one path without and one with
  // a slash at the end: all of it is valid and must give no output.
  put(conf, "# mode = enforce\nmode = report\n", 0644);
  put(allow, "/srv/a.exe\n/opt/tools/\n", 0644);
  r = RunWith({"config", "check"}, true, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");

  put(conf, "chek_hours = 1\nmode = report\nmax_removals = ten\n", 0644);
  put(allow, "/srv/a.exe\nsrv/b\n", 0644);
  r = RunWith({"config", "check"}, true, dir.path());
  EXPECT_EQ(r.status, 1);
  // Compared whole, which also fixes the order: the settings errors in line order, then those of
  // the allow list.
  EXPECT_EQ(r.err, conf + ":1: unknown setting \"chek_hours\"\n" + conf +
                       ":3: max_removals: \"ten\" is not a whole number\n" + allow +
                       ":2: \"srv/b\" is not an absolute path\n");
  EXPECT_EQ(r.out, "");
  // A file named is checked alone, as a configuration file.
  put(conf, "mode = report\n", 0664);
  // The context's own paths lead nowhere here, so the error can only come from the file named. Its
  // text is valid; the group write bit in 0664 is the one thing wrong with it.
  r = RunWith({"config", "check", conf}, true, "/nonexistent");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, conf + ": writable by group or others (mode 0664)\n");
}

}  // namespace
}  // namespace dulm::dulmctl
