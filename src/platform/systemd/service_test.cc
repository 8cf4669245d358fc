/*
 * Tests the service operations against a fake host, and the real host's systemctl, standard error
 * and executable path. The fixture's unit directory is a temporary one, so unit files are really
 * written and removed while systemctl commands are only recorded. Program callbacks and the wait
 * for a stop signal go into that same record, which lets one list prove the order of events. The
 * real-host tests change PATH or standard error for the whole process and put them back
 * afterwards.
 */
#include "platform/systemd/service.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "absl/time/civil_time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/systemd/fake_host.h"
#include "platform/systemd/unit.h"
#include "platform/testing/test_env.h"

namespace dulm::systemd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Records its callbacks in the host's call list, so that their order relative to the wait for a
// stop signal can be checked.
class FakeProgram : public Interface {
 public:
  explicit FakeProgram(FakeHost* host) : host_(host) {}
  absl::Status Start(Service&) override {
    host_->calls.push_back("<program start>");
    return absl::OkStatus();
  }
  absl::Status Stop(Service&) override {
    host_->calls.push_back("<program stop>");
    return absl::OkStatus();
  }

 private:
  FakeHost* host_;
};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : program_(&host_) {
    // A fixed clock and zone make the terminal log prefix predictable: 9:05:07 UTC is printed as
    // "09:05:07 ".
    env_.SetClock([] {
      return absl::FromCivil(absl::CivilSecond(2026, 12, 30, 9, 5, 7), absl::UTCTimeZone());
    });
    env_.SetZone(absl::UTCTimeZone());
    Config config;
    config.Name = "dulm";
    config.DisplayName = "dulm Program Service";
    config.Description = "dulm program check daemon for lindgrove";
    // The last argument contains a space on purpose, to show that quoting keeps it one argument.
    config.Arguments = {"-service", "run", "-config", "/srv/my home"};
    auto s = Service::New(&program_, config, &host_, &env_);
    EXPECT_TRUE(s.ok()) << s.status();
    service_ = std::move(*s);
  }
  // Gives an empty string when the unit file does not exist, since the failed stream yields no
  // text.
  std::string ReadUnit() {
    std::ifstream in(service_->UnitPath());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool UnitExists() { return std::filesystem::exists(service_->UnitPath()); }

  // Declared first and so destroyed last: the program and the service both hold pointers to it.
  FakeHost host_;
  FakeProgram program_;
  dulm::testing::TestEnv env_;  // the logger's time of day
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceTest, NewRequiresAName) {
  auto s = Service::New(&program_, Config{}, &host_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ("service name is required", std::string(s.status().message()));
  // Leaves DisplayName empty, which New fills in from Name.
  Config named;
  named.Name = "x";
  auto unnamed = Service::New(&program_, named, &host_);
  EXPECT_EQ("x", (*unnamed)->String());  // the display name defaults to the name
}

TEST_F(ServiceTest, InstallWritesTheUnitThenReloadsAndEnables) {
  ASSERT_TRUE(service_->Install().ok());
  EXPECT_EQ(host_.UnitDir() + "/dulm.service", service_->UnitPath());
  // Compares with RenderUnit directly, so this holds whatever the template says; the next check
  // pins the quoting of the command line.
  EXPECT_EQ(RenderUnit("dulm program check daemon for lindgrove", "/usr/local/bin/dulm",
                       {"-service", "run", "-config", "/srv/my home"}),
            ReadUnit());
  EXPECT_THAT(ReadUnit(), HasSubstr("ExecStart=\"/usr/local/bin/dulm\" \"-service\" \"run\" "
                                    "\"-config\" \"/srv/my home\"\n"));
  EXPECT_EQ(std::filesystem::perms(0644),
            std::filesystem::status(service_->UnitPath()).permissions());
  // The list must match completely, so an extra or reordered systemctl call fails the test too.
  EXPECT_THAT(host_.calls, ElementsAre("daemon-reload", "enable dulm.service"));
}

TEST_F(ServiceTest, InstallOverAnExistingUnitFailsAndLeavesIt) {
  // Stands for a unit somebody wrote by hand, which the exclusive create must refuse to replace.
  std::ofstream(service_->UnitPath()) << "mine";
  absl::Status st = service_->Install();
  EXPECT_EQ("Failed to install dulm Program Service: unit file " + service_->UnitPath() +
                " already exists",
            std::string(st.message()));
  EXPECT_EQ("mine", ReadUnit());
  // The write fails before the first systemctl call, and there is nothing to roll back.
  EXPECT_THAT(host_.calls, IsEmpty());
}

TEST_F(ServiceTest, InstallThatCannotEnableRemovesItsUnit) {
  // The key is the arguments joined by spaces, without "systemctl"; the value comes back as the
  // error message, so it imitates the real host's wording.
  host_.failing["enable dulm.service"] = "systemctl enable dulm.service: exit status 1: boom";
  absl::Status st = service_->Install();
  EXPECT_EQ("Failed to install dulm Program Service: systemctl enable dulm.service: exit "
            "status 1: boom",
            std::string(st.message()));
  EXPECT_FALSE(UnitExists());
  // The second reload belongs to the rollback: it runs after the unit file is deleted, so that
  // systemd forgets it.
  EXPECT_THAT(host_.calls, ElementsAre("daemon-reload", "enable dulm.service", "daemon-reload"));
}

TEST_F(ServiceTest, InstallRefusesAnExecutableThatAUnitCannotName) {
  // A double quote in the path makes CheckExecutable reject it, which happens before any file is
  // created.
  host_.exe = "/opt/a\"b/dulm";
  absl::Status st = service_->Install();
  EXPECT_THAT(std::string(st.message()),
              HasSubstr("Failed to install dulm Program Service: executable path /opt/a\"b/dulm"));
  EXPECT_FALSE(UnitExists());
}

TEST_F(ServiceTest, UninstallDisablesRemovesAndReloads) {
  ASSERT_TRUE(service_->Install().ok());
  // Drops the calls made by the install, leaving just those of the uninstall to compare.
  host_.calls.clear();
  ASSERT_TRUE(service_->Uninstall().ok());
  EXPECT_FALSE(UnitExists());
  EXPECT_THAT(host_.calls, ElementsAre("disable dulm.service", "daemon-reload"));

  // With the file gone and no packaged unit, the second attempt gets as far as the not-installed
  // error.
  absl::Status again = service_->Uninstall();
  EXPECT_EQ("Failed to uninstall dulm Program Service: unit file " + service_->UnitPath() +
                " does not exist (not installed)",
            std::string(again.message()));
}

// A service with a slice of its own: install writes the slice beside the unit, which names it;
// uninstall removes both; a slice file already there is left as it is, and so is nothing else.
TEST_F(ServiceTest, TheServicesSliceIsInstalledAndUninstalledWithIt) {
  Config config;
  config.Name = "dulm";
  config.DisplayName = "dulm Program Service";
  config.SliceName = "dulm.slice";
  config.SliceDescription = "checks";
  config.SliceLines = {"CPUWeight=idle"};
  // Without an env argument this service uses the default one, which does no harm because nothing
  // is logged here.
  auto s = Service::New(&program_, config, &host_);
  ASSERT_TRUE(s.ok()) << s.status();
  Service& service = **s;
  const std::string slice = host_.UnitDir() + "/dulm.slice";
  EXPECT_EQ(slice, service.SlicePath());

  ASSERT_TRUE(service.Install().ok());
  // Shows where the slice line lands: straight after the template's last service line, as this
  // config has no service lines of its own.
  EXPECT_THAT(ReadUnit(), HasSubstr("RestartSec=120\nSlice=dulm.slice\n"));
  std::ifstream in(slice);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ("[Unit]\nDescription=checks\n\n[Slice]\nCPUWeight=idle\n", text.str());
  EXPECT_EQ(std::filesystem::perms(0644), std::filesystem::status(slice).permissions());
  ASSERT_TRUE(service.Uninstall().ok());
  EXPECT_FALSE(UnitExists());
  EXPECT_FALSE(std::filesystem::exists(slice));

  // The service file is free but the slice file is taken, so Install writes the unit first, fails
  // on the slice and has to take the unit back.
  std::ofstream(slice) << "mine";
  host_.calls.clear();
  EXPECT_EQ("Failed to install dulm Program Service: unit file " + slice + " already exists",
            std::string(service.Install().message()));
  EXPECT_FALSE(UnitExists());
  EXPECT_TRUE(std::filesystem::exists(slice));
  // The rollback of a failed slice write needs no reload, because systemd was never told about the
  // unit.
  EXPECT_THAT(host_.calls, IsEmpty());
}

TEST_F(ServiceTest, AUnitThatAPackageInstalledIsLeftToThePackage) {
  // This is the second of the fake's two package directories. The first does not exist, so the
  // search must go on past a miss.
  std::string packaged = host_.UnitDir() + "/lib/dulm.service";
  std::filesystem::create_directory(host_.UnitDir() + "/lib");
  std::ofstream(packaged) << "packaged";

  EXPECT_EQ("Failed to install dulm Program Service: the service is already installed by its "
            "package (" + packaged + "); nothing was changed",
            std::string(service_->Install().message()));
  EXPECT_FALSE(UnitExists());
  EXPECT_EQ("Failed to uninstall dulm Program Service: the service belongs to its package (" +
                packaged + ") and was left as it is; remove the package instead",
            std::string(service_->Uninstall().message()));
  // Both refusals come before any systemctl command, so the packaged service is neither disabled
  // nor reloaded.
  EXPECT_THAT(host_.calls, IsEmpty());
  std::ifstream in(packaged);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ("packaged", text);
}

TEST_F(ServiceTest, ControlActionsGoThroughSystemctl) {
  ASSERT_TRUE(service_->Install().ok());
  host_.calls.clear();
  // Runs each action by name, then again through its own method below; both ways must give the
  // same commands.
  for (const char* a : {"start", "stop", "restart"}) {
    EXPECT_TRUE(service_->Control(a).ok()) << a;
  }
  EXPECT_TRUE(service_->Start().ok());
  EXPECT_TRUE(service_->Stop().ok());
  EXPECT_TRUE(service_->Restart().ok());
  EXPECT_THAT(host_.calls,
              ElementsAre("start dulm.service", "stop dulm.service", "restart dulm.service",
                          "start dulm.service", "stop dulm.service", "restart dulm.service"));
  // Uninstall goes first because the unit from the top of the test is still there and would make a
  // new install fail.
  EXPECT_TRUE(service_->Control("uninstall").ok());
  EXPECT_TRUE(service_->Control("install").ok());

  host_.failing["restart dulm.service"] = "systemctl restart dulm.service: exit status 5";
  EXPECT_EQ("Failed to restart dulm Program Service: systemctl restart dulm.service: exit "
            "status 5",
            std::string(service_->Control("restart").message()));
}

TEST_F(ServiceTest, UnknownActionsAreRefusedWithoutSystemctl) {
  // "run" is refused because Control covers only the installed service; the others show that case,
  // the empty string and a trailing space are not forgiven.
  for (const char* a : {"Run", "run", "daemon", "", "start "}) {
    EXPECT_EQ(std::string("Unknown action ") + a, std::string(service_->Control(a).message()));
  }
  EXPECT_THAT(host_.calls, IsEmpty());
}

TEST_F(ServiceTest, WithoutSystemdEveryActionButRunFails) {
  host_.systemd = false;
  // Going through kControlActions also checks that Control knows each listed name, as an unknown
  // one would give a different message.
  for (const std::string& a : kControlActions) {
    EXPECT_EQ("Failed to " + a + " dulm Program Service: systemd is not running on this host "
                  "(no /run/systemd/system)",
              std::string(service_->Control(a).message()));
  }
  EXPECT_FALSE(service_->Install().ok());
  EXPECT_FALSE(UnitExists());
  // Checked before Run, which adds entries of its own to the list.
  EXPECT_THAT(host_.calls, IsEmpty());
  EXPECT_TRUE(service_->Run().ok());
}

TEST_F(ServiceTest, RunStartsWaitsForAStopSignalThenStops) {
  EXPECT_TRUE(service_->Run().ok());
  EXPECT_THAT(host_.calls, ElementsAre("<program start>", "<wait for stop>", "<program stop>"));
}

TEST_F(ServiceTest, LoggerLinesFromATerminalAndUnderTheJournal) {
  ErrorQueue errs(5);
  Logger* log = *service_->GetLogger(&errs);
  // A second call returns the same logger rather than making a new one.
  EXPECT_EQ(log, *service_->GetLogger(&errs));
  ASSERT_TRUE(log->Info("dulm service starting.").ok());
  // This text brings its own newline and the one before it does not, yet both give exactly one
  // line.
  ASSERT_TRUE(log->Error("Failed to start x: y\n").ok());
  EXPECT_EQ("I: 09:05:07 dulm service starting.\nE: 09:05:07 Failed to start x: y\n", host_.err);

  host_.err.clear();
  // The logger asks the host on each write, so switching the flag changes the format of the
  // existing logger.
  host_.journal = true;
  ASSERT_TRUE(log->Info("dulmvpn service stopping.").ok());
  ASSERT_TRUE(log->Error("bad").ok());
  EXPECT_EQ("<6>dulmvpn service stopping.\n<3>bad\n", host_.err);
}

TEST_F(ServiceTest, LoggerPostsItsWriteFailuresAndNeverBlocks) {
  ErrorQueue errs(5);
  Logger* log = *service_->GetLogger(&errs);
  host_.stderr_error = absl::UnavailableError("write /dev/stderr: broken pipe");
  // The queue holds 5, so posts 6 and 7 are dropped. Each call still returns the failure, and none
  // of them waits for room.
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(log->Info("x").ok());  // two more than fit
  // Take waits on an empty queue, so the test would hang here if fewer than five errors had been
  // kept.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ("write /dev/stderr: broken pipe", std::string(errs.Take().message()));
  }
  // An OK status serves as a marker: if it is the next one taken, no sixth error was left in front
  // of it.
  EXPECT_TRUE(errs.Post(absl::OkStatus()));
  EXPECT_TRUE(errs.Take().ok());  // the queue held exactly five
}

// The real systemctl seam: a stand-in systemctl first on PATH.
TEST(PosixHostTest, SystemctlReportsStatusAndOutput) {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/dulm-sctl-XXXXXX";
  std::string dir = ::mkdtemp(tmpl.data());
  // The script appends its arguments to a file, and for "enable" it prints to standard error and
  // exits with 3; anything else succeeds.
  std::ofstream(dir + "/systemctl") << "#!/bin/sh\n"
                                    << "echo \"$@\" >> " << dir << "/calls\n"
                                    << "[ \"$1\" = enable ] && { echo 'Failed to enable' >&2; "
                                       "exit 3; }\nexit 0\n";
  std::filesystem::permissions(dir + "/systemctl", std::filesystem::perms(0755));
  // The old PATH is kept behind the new directory, so the script still finds its shell tools, and
  // it is restored after the calls.
  std::string saved = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (dir + ":" + saved).c_str(), 1);

  EXPECT_TRUE(SystemHost().Systemctl({"daemon-reload"}).ok());
  absl::Status st = SystemHost().Systemctl({"enable", "dulm.service"});
  // The newline that echo adds is stripped from the captured output, so the message ends with the
  // text itself.
  EXPECT_EQ("systemctl enable dulm.service: exit status 3: Failed to enable",
            std::string(st.message()));
  ::setenv("PATH", saved.c_str(), 1);

  // Checks that the arguments arrived as separate words in the right order, once for each call.
  std::ifstream in(dir + "/calls");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ("daemon-reload\nenable dulm.service\n", ss.str());
  std::filesystem::remove_all(dir);
}

// A failed write names the stream and the system's reason once.
TEST(PosixHostTest, WriteStderrFailureIsOneErrnoText) {
  // Keeps a copy of the real standard error, so that it can be put back after the descriptor is
  // replaced.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  // Descriptor 2 is now open for reading only, so any write to it fails with EBADF.
  ASSERT_EQ(STDERR_FILENO, ::dup2(read_only, STDERR_FILENO));
  absl::Status st = SystemHost().WriteStderr("lost\n");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(read_only);
  // Compared only after standard error is restored, so that a failure report can still be seen.
  EXPECT_EQ("write /dev/stderr: bad file descriptor", std::string(st.message()));
}

TEST(PosixHostTest, ExecutableIsThisTestBinary) {
  absl::StatusOr<std::string> exe = SystemHost().Executable();
  ASSERT_TRUE(exe.ok()) << exe.status();
  // The link in /proc gives an absolute path, whatever way the test was started.
  EXPECT_EQ('/', (*exe)[0]);
  EXPECT_THAT(*exe, HasSubstr("systemd_test"));
}

}  // namespace
}  // namespace dulm::systemd
