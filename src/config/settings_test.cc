#include "config/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_dir.h"

namespace dulm::config {
namespace {

constexpr char kFile[] = "/etc/dulm/dulm.conf";

// Defaults unlike any file's values, so that a setting the file leaves out shows.
Settings Defaults() {
  Settings s;
  s.oa_url = "https://oa.invalid";
  s.oa_ca_file = "";
  s.max_removals = 1000;
  s.quarantine_days = 30;
  s.check_period = absl::Hours(24);
  s.event_check_interval = absl::Seconds(60);
  s.remove_under = {"/home", "/opt"};
  s.quarantine_copy_max = 1 << 30;
  s.mode = Mode::kEnforce;
  s.textfile_dir = "/var/lib/prometheus/node-exporter";
  return s;
}

TEST(SettingsTest, EverySettingOverTheDefaults) {
  const std::string text =
      "# dulm.conf\n"
      "\n"
      "   # an indented comment\n"
      "oa_url = https://oa.example.org:8443\n"
      "oa_ca_file=/etc/ssl/oa ca#1.pem\n"
      "\tmax_removals\t=\t0\t\n"
      "quarantine_days = 0\r\n"
      "check_hours = 9999\n"
      "event_check_seconds = 86400\n"
      "remove_under = /home:/srv/data files\n"
      "quarantine_copy_max = 1099511627776\n"
      "mode = report\n"
      "exit_uids = 1000, 0,4294967294\n"
      "textfile_dir = /run/prom";  // no final line end
  absl::StatusOr<Settings> s = ParseSettings(text, kFile, Defaults());
  ASSERT_TRUE(s.ok()) << s.status();
  EXPECT_EQ(
      "oa_url = https://oa.example.org:8443\n"
      "oa_ca_file = /etc/ssl/oa ca#1.pem\n"
      "max_removals = 0\n"
      "quarantine_days = 0\n"
      "check_hours = 9999\n"
      "event_check_seconds = 86400\n"
      "remove_under = /home:/srv/data files\n"
      "quarantine_copy_max = 1099511627776\n"
      "mode = report\n"
      "textfile_dir = /run/prom\n"
      "exit_uids = 1000,0,4294967294\n",
      FormatSettings(*s));
  // What FormatSettings gives reads back as the same settings.
  absl::StatusOr<Settings> again = ParseSettings(FormatSettings(*s), kFile, Defaults());
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(*s, *again);
}

TEST(SettingsTest, AnEmptyFileOrOneOfCommentsIsTheDefaults) {
  for (const char* text : {"", "\n\n", "# all at their defaults\n#check_hours = 24\n", " \t\r\n"}) {
    absl::StatusOr<Settings> s = ParseSettings(text, kFile, Defaults());
    ASSERT_TRUE(s.ok()) << s.status();
    EXPECT_EQ(Defaults(), *s);
  }
  absl::StatusOr<Settings> partial = ParseSettings("mode = report\n", kFile, Defaults());
  ASSERT_TRUE(partial.ok());
  Settings want = Defaults();
  want.mode = Mode::kReport;
  EXPECT_EQ(want, *partial);
  // An empty CA file is the system's store.
  Settings with_ca = Defaults();
  with_ca.oa_ca_file = "/etc/ca.pem";
  absl::StatusOr<Settings> cleared = ParseSettings("oa_ca_file =\n", kFile, with_ca);
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ("", cleared->oa_ca_file);
  // So is an empty list of exit_uids: none besides root and the companion's user.
  Settings with_uids = Defaults();
  with_uids.exit_uids = {1000};
  absl::StatusOr<Settings> none = ParseSettings("exit_uids =\n", kFile, with_uids);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->exit_uids.empty());
}

// The shipped file: as it stands it sets nothing; with the "#" taken off its setting lines it
// gives the defaults it was made from, every one of them (over other defaults, so that a
// setting it leaves out shows), and each setting line comes after the comment that explains it.
TEST(SettingsTest, TheShippedFileHoldsEverySettingAtItsDefault) {
  Settings made_from = Defaults();
  made_from.mode = Mode::kReport;
  made_from.oa_ca_file = "";
  made_from.remove_under = {"/home", "/srv/data"};
  made_from.exit_uids = {1000, 1001};
  const std::string file = DefaultConfigFile(made_from);
  absl::StatusOr<Settings> as_shipped = ParseSettings(file, kFile, BuildDefaults());
  ASSERT_TRUE(as_shipped.ok()) << as_shipped.status();
  EXPECT_EQ(BuildDefaults(), *as_shipped);

  std::string uncommented;
  std::string before = "";
  for (size_t start = 0; start < file.size();) {
    const size_t end = file.find('\n', start);
    std::string line = file.substr(start, end - start);
    start = end + 1;
    if (line.size() > 1 && line[0] == '#' && line[1] != ' ') {
      EXPECT_EQ(0u, before.rfind("# ", 0)) << "no comment before " << line;
      EXPECT_NE(' ', line.back()) << line;
      line.erase(0, 1);
    }
    uncommented += line + "\n";
    before = line;
  }
  Settings other = BuildDefaults();
  other.oa_url = "https://other.invalid";
  other.oa_ca_file = "/etc/other.pem";
  other.max_removals = 7;
  other.quarantine_days = 7;
  other.check_period = absl::Hours(7);
  other.event_check_interval = absl::Seconds(7);
  other.remove_under = {"/other"};
  other.quarantine_copy_max = 7;
  other.mode = Mode::kEnforce;
  other.textfile_dir = "/other";
  other.exit_uids = {7};
  absl::StatusOr<Settings> all_set = ParseSettings(uncommented, kFile, other);
  ASSERT_TRUE(all_set.ok()) << all_set.status() << uncommented;
  EXPECT_EQ(FormatSettings(made_from), FormatSettings(*all_set));
}

TEST(SettingsTest, EveryErrorNamesItsLine) {
  const struct {
    const char* text;
    const char* error;
  } kCases[] = {
      {"# ok\nmode = report\nchek_hours = 24\n", ":3: unknown setting \"chek_hours\""},
      {"Mode = report\n", ":1: unknown setting \"Mode\""},
      {"check_hours 24\n", ":1: expected \"name = value\""},
      {"= 24\n", ":1: expected \"name = value\""},
      {"mode = report # not a comment\n",
       ":1: mode: \"report # not a comment\" is neither enforce nor report"},
      {"\n\ncheck_hours = 1\ncheck_hours = 2\n", ":4: check_hours set again (first on line 3)"},
      {"max_removals = ten\n", ":1: max_removals: \"ten\" is not a whole number"},
      {"max_removals =\n", ":1: max_removals: \"\" is not a whole number"},
      {"max_removals = -1\n", ":1: max_removals: \"-1\" is not a whole number"},
      {"max_removals = 1e3\n", ":1: max_removals: \"1e3\" is not a whole number"},
      {"max_removals = 1 000\n", ":1: max_removals: \"1 000\" is not a whole number"},
      {"max_removals = 1000000000\n",
       ":1: max_removals: 1000000000 is out of range (0 to 999999999)"},
      {"max_removals = 99999999999999999999\n",
       ":1: max_removals: \"99999999999999999999\" is not a whole number"},
      {"quarantine_days = 10000\n", ":1: quarantine_days: 10000 is out of range (0 to 9999)"},
      {"check_hours = 10000\n", ":1: check_hours: 10000 is out of range (0 to 9999)"},
      {"check_hours = 1.5\n", ":1: check_hours: \"1.5\" is not a whole number"},
      {"event_check_seconds = 86401\n",
       ":1: event_check_seconds: 86401 is out of range (0 to 86400)"},
      {"quarantine_copy_max = 1099511627777\n",
       ":1: quarantine_copy_max: 1099511627777 is out of range (0 to 1099511627776)"},
      {"mode = Enforce\n", ":1: mode: \"Enforce\" is neither enforce nor report"},
      {"mode =\n", ":1: mode: \"\" is neither enforce nor report"},
      {"oa_url = http://oa.example.org\n",
       ":1: oa_url: \"http://oa.example.org\" is not an https origin (https://host[:port])"},
      {"oa_url = https://oa.example.org/\n",
       ":1: oa_url: \"https://oa.example.org/\" is not an https origin (https://host[:port])"},
      {"oa_url = https://oa.example.org/graphql\n",
       ":1: oa_url: \"https://oa.example.org/graphql\" is not an https origin "
       "(https://host[:port])"},
      {"oa_url = https://oa.example.org:65536\n",
       ":1: oa_url: \"https://oa.example.org:65536\" is not an https origin (https://host[:port])"},
      {"oa_url =\n", ":1: oa_url: \"\" is not an https origin (https://host[:port])"},
      {"oa_ca_file = ca.pem\n", ":1: oa_ca_file: \"ca.pem\" is not an absolute path"},
      {"oa_ca_file = /etc/ssl/\n", ":1: oa_ca_file: \"/etc/ssl/\" is not an absolute path"},
      {"remove_under = /home:home\n",
       ":1: remove_under: \"home\" is not an absolute directory other than /"},
      {"remove_under = /home:/\n",
       ":1: remove_under: \"/\" is not an absolute directory other than /"},
      {"remove_under = /home::/srv\n",
       ":1: remove_under: \"\" is not an absolute directory other than /"},
      {"remove_under = /home/../etc\n",
       ":1: remove_under: \"/home/../etc\" is not an absolute directory other than /"},
      {"remove_under =\n", ":1: remove_under: \"\" is not an absolute directory other than /"},
      {"textfile_dir = prom\n", ":1: textfile_dir: \"prom\" is not an absolute directory"},
      {"exit_uids = alice\n", ":1: exit_uids: \"alice\" is not a user id (0 to 4294967294)"},
      {"exit_uids = 1000 1001\n",
       ":1: exit_uids: \"1000 1001\" is not a user id (0 to 4294967294)"},
      {"exit_uids = 1000,,1001\n", ":1: exit_uids: \"\" is not a user id (0 to 4294967294)"},
      {"exit_uids = 4294967295\n",
       ":1: exit_uids: \"4294967295\" is not a user id (0 to 4294967294)"},
      {"mode = enforce\r\nmode = report\r\n", ":2: mode set again (first on line 1)"},
  };
  for (const auto& c : kCases) {
    absl::StatusOr<Settings> s = ParseSettings(c.text, kFile, Defaults());
    EXPECT_EQ(std::string(kFile) + c.error, s.status().message()) << c.text;
  }
}

// What `dulmctl config check` shows: every error, the lines after an error still read.
TEST(SettingsTest, SettingsErrorsGivesEveryError) {
  EXPECT_EQ(SettingsErrors("chek_hours = 1\nmode = report\nmode = enforce\nx\n", kFile, Defaults()),
            (std::vector<std::string>{std::string(kFile) + ":1: unknown setting \"chek_hours\"",
                                      std::string(kFile) + ":3: mode set again (first on line 2)",
                                      std::string(kFile) + ":4: expected \"name = value\""}));
  EXPECT_TRUE(SettingsErrors("# ok\nmode = report\n", kFile, Defaults()).empty());
}

TEST(SettingsTest, HttpsOriginsThatAreAccepted) {
  for (const char* url : {"https://oa", "https://oa.example.org", "https://10.0.0.1:443",
                          "https://[::1]:8443", "https://a-b.example:1"}) {
    absl::StatusOr<Settings> s =
        ParseSettings(std::string("oa_url = ") + url + "\n", kFile, Defaults());
    ASSERT_TRUE(s.ok()) << url << ": " << s.status();
    EXPECT_EQ(url, s->oa_url);
  }
}

// The file itself: only root may change it, and so its directory.
class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0u, ::geteuid()) << "the ownership cases need root (the tests run as root)";
    ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
  }
  dulm::testing::TempDir dir_{"dulm-settings"};
  const std::string path_ = dir_.path() + "/dulm.conf";
};

TEST_F(SettingsFileTest, AbsentIsTheDefaultsAndOwnershipIsChecked) {
  absl::StatusOr<Settings> absent = ReadSettingsFile(path_, Defaults());
  ASSERT_TRUE(absent.ok()) << absent.status();
  EXPECT_EQ(Defaults(), *absent);

  dulm::testing::WriteFile(path_, "mode = report\n");
  ASSERT_EQ(0, ::chmod(path_.c_str(), 0644));
  absl::StatusOr<Settings> read = ReadSettingsFile(path_, Defaults());
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(Mode::kReport, read->mode);

  const struct {
    const char* what;
    uid_t owner;
    mode_t mode;
    mode_t dir_mode;
    std::string error;
  } kCases[] = {
      {"another owner", 65534, 0644, 0755, path_ + ": not owned by root (uid 65534)"},
      {"group-writable", 0, 0664, 0755, path_ + ": writable by group or others (mode 0664)"},
      {"world-writable", 0, 0606, 0755, path_ + ": writable by group or others (mode 0606)"},
      {"world-writable directory", 0, 0600, 0777,
       dir_.path() + ": writable by group or others (mode 0777)"},
  };
  for (const auto& c : kCases) {
    ASSERT_EQ(0, ::chown(path_.c_str(), c.owner, 0));
    ASSERT_EQ(0, ::chmod(path_.c_str(), c.mode));
    ASSERT_EQ(0, ::chmod(dir_.path().c_str(), c.dir_mode));
    EXPECT_EQ(c.error, ReadSettingsFile(path_, Defaults()).status().message()) << c.what;
  }
  ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
  ASSERT_EQ(0, ::unlink(path_.c_str()));
  ASSERT_EQ(0, ::mkdir(path_.c_str(), 0755));
  EXPECT_EQ(path_ + ": not a regular file", ReadSettingsFile(path_, Defaults()).status().message());
  ASSERT_EQ(0, ::rmdir(path_.c_str()));
  dulm::testing::WriteFile(path_, std::string((1 << 20) + 1, '#'));
  ASSERT_EQ(0, ::chmod(path_.c_str(), 0644));
  EXPECT_EQ(path_ + ": larger than 1048576 bytes",
            ReadSettingsFile(path_, Defaults()).status().message());
  dulm::testing::WriteFile(path_, "check_hours = 24\nchek_hours = 24\n");
  EXPECT_EQ(path_ + ":2: unknown setting \"chek_hours\"",
            ReadSettingsFile(path_, Defaults()).status().message());
}

// A later read that fails keeps the settings of the last one that succeeded.
TEST_F(SettingsFileTest, ConfigurationKeepsTheLastGoodSettings) {
  Configuration conf(Defaults(), path_);
  EXPECT_EQ(Defaults(), conf.Current());
  ASSERT_TRUE(conf.Reload().ok());  // no file
  EXPECT_EQ(Defaults(), conf.Current());

  dulm::testing::WriteFile(path_, "mode = report\nmax_removals = 5\n");
  ASSERT_EQ(0, ::chmod(path_.c_str(), 0644));
  ASSERT_TRUE(conf.Reload().ok());
  EXPECT_EQ(Mode::kReport, conf.Current().mode);
  EXPECT_EQ(5u, conf.Current().max_removals);

  dulm::testing::WriteFile(path_, "mode = report\nmax_removals = five\n");
  absl::Status bad = conf.Reload();
  EXPECT_EQ(path_ + ":2: max_removals: \"five\" is not a whole number", bad.message());
  EXPECT_EQ(bad, conf.Error());
  EXPECT_EQ(5u, conf.Current().max_removals);

  ASSERT_EQ(0, ::unlink(path_.c_str()));  // gone: the defaults again
  ASSERT_TRUE(conf.Reload().ok());
  EXPECT_TRUE(conf.Error().ok());
  EXPECT_EQ(Defaults(), conf.Current());
}

}  // namespace
}  // namespace dulm::config
