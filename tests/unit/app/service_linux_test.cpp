/*
 * Tests the Linux service layer: quoting arguments for systemd, the text of the unit file, and a
 * systemd manager driven through a Service. The manager works against a temporary unit directory
 * and a shell script, given as the systemctl path, that logs each call. The console run is also
 * checked: run calls Start, then takes SIGINT or SIGTERM on the thread that runs it, calls Stop
 * and returns Stop's result.
 */
#include "app/service_linux.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_util.h"

namespace corvel::app::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The unit file is named from the first field plus ".service". The third field becomes the unit's
// description, and the second is used when that is empty.
const Definition kDef{"TernyxCorvel", "Ternyx Corvel", "Monitors endpoint for threats", {"/etc/corvel/config.json"}};

// Start and Stop both succeed and do nothing, for tests that only drive systemctl.
struct NoCallbacks : Callbacks {
  Status Start() override { return ok(); }
  Status Stop() override { return ok(); }
};

TEST(SystemdQuote, EscapesWhatSystemdWouldInterpret) {
  // Each argument is wrapped in double quotes. Backslashes and quotes get a backslash, percent and
  // dollar signs are doubled, control characters become C escapes, and single quotes and non-ASCII
  // bytes stay as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/corvel", "\"/usr/bin/corvel\""},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "\"C:\\\\dir\\\\\""},
      {"100%", "\"100%%\""},   // specifier
      {"$HOME", "\"$$HOME\""},  // variable expansion
      {"it's", "\"it's\""},
      {"line\nbreak\ttab\x01", "\"line\\nbreak\\ttab\\x01\""},
      {"ünï", "\"ünï\""},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(quoteSystemdArg(arg), quoted) << arg;
}

TEST(SystemdUnit, RunsTheExecutableWithTheRecordedArguments) {
  Definition def = kDef;
  def.Arguments = {"/etc/corvel/my config.json", "50%"};
  EXPECT_EQ(systemdUnitText(def, "/opt/corvel/corvel"),
            "[Unit]\n"
            "Description=Monitors endpoint for threats\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/corvel/corvel\" \"/etc/corvel/my config.json\" \"50%%\"\n"
            "Restart=on-abnormal\n"
            "RestartSec=10\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
  def.Arguments.clear();
  def.Description = "";
  const std::string bare = systemdUnitText(def, "/opt/corvel/corvel");
  // With no arguments ExecStart holds only the quoted executable, and the empty description falls
  // back to the display name.
  EXPECT_THAT(bare, HasSubstr("\nExecStart=\"/opt/corvel/corvel\"\n"));
  EXPECT_THAT(bare, HasSubstr("\nDescription=Ternyx Corvel\n"));
}

// A unit directory and a stand-in systemctl that records its arguments, one call a line,
// and fails (exit 1, a message on standard error) for the argument text in "fail".
class SystemdManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    units_ = dir_.path() / "units";
    std::filesystem::create_directories(units_);
    script_ = dir_.path() / "systemctl";
    // The script appends its arguments to the calls file. If the fail file holds exactly those
    // arguments, it writes an error to standard error and exits 1.
    testing::writeText(script_,
                       "#!/bin/sh\n"
                       "echo \"$*\" >> '" + (dir_.path() / "calls").string() + "'\n"
                       "if [ -f '" + (dir_.path() / "fail").string() + "' ] && [ \"$(cat '" +
                           (dir_.path() / "fail").string() + "')\" = \"$*\" ]; then\n"
                       "  echo \"Failed to $1 unit: boom\" >&2\n"
                       "  exit 1\n"
                       "fi\n");
    ::chmod(script_.c_str(), 0755);
  }

  std::unique_ptr<Service> service(std::string systemctl = "") {
    SystemdSettings settings;
    settings.unitDirectory = units_;
    // An empty systemctl means the script. The executable path is fixed so the unit text is
    // predictable.
    settings.systemctl = systemctl.empty() ? script_.string() : systemctl;
    settings.executable = "/opt/corvel/corvel";
    return newService(kDef, newSystemdManager(kDef, callbacks_, settings));
  }

  // Reads and then deletes the call log, so each check sees only the calls made since the previous
  // one.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    auto text = readFile(dir_.path() / "calls");
    if (!text) return out;
    std::string line;
    for (const char c : *text) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    std::filesystem::remove(dir_.path() / "calls");
    return out;
  }

  // The command substitution in the script strips the trailing newline, so the comparison matches
  // the argument text exactly.
  void failOn(const std::string& args) { testing::writeText(dir_.path() / "fail", args + "\n"); }
  std::filesystem::path unitFile() const { return units_ / "TernyxCorvel.service"; }

  testing::TempDir dir_;
  std::filesystem::path units_;
  std::filesystem::path script_;
  NoCallbacks callbacks_;
};

TEST_F(SystemdManagerTest, InstallWritesAndEnablesTheUnitOnce) {
  auto svc = service();
  ASSERT_TRUE(svc->control("install"));
  EXPECT_THAT(calls(), ElementsAre("daemon-reload", "enable TernyxCorvel.service"));
  auto text = readFile(unitFile());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, systemdUnitText(kDef, "/opt/corvel/corvel"));
  // The unit is written with mode 0644; install runs daemon-reload, then enable.
  EXPECT_EQ(*filePermissions(unitFile()), 0644u);

  testing::writeText(unitFile(), "kept");
  // An existing unit file makes install fail before any systemctl call and leaves the file
  // untouched.
  auto again = svc->control("install");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Failed to install Ternyx Corvel: service TernyxCorvel already exists");
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_EQ(*readFile(unitFile()), "kept");
}

TEST_F(SystemdManagerTest, StartStopRestartAndUninstall) {
  auto svc = service();
  ASSERT_TRUE(svc->control("install"));
  // Drops the install calls so the next check sees only start, stop and restart.
  calls();
  ASSERT_TRUE(svc->control("start"));
  ASSERT_TRUE(svc->control("stop"));
  ASSERT_TRUE(svc->control("restart"));
  // Restart is a stop followed by a start.
  EXPECT_THAT(calls(), ElementsAre("start TernyxCorvel.service", "stop TernyxCorvel.service",
                                   "stop TernyxCorvel.service", "start TernyxCorvel.service"));
  ASSERT_TRUE(svc->control("uninstall"));
  // Uninstall disables the unit, removes its file and then reloads.
  EXPECT_THAT(calls(), ElementsAre("disable TernyxCorvel.service", "daemon-reload"));
  EXPECT_FALSE(pathExists(unitFile()));
}

TEST_F(SystemdManagerTest, ActionsOnAMissingUnitAreRefusedWithoutSystemctl) {
  auto svc = service();
  // Without a unit file every action is refused by name, before systemctl is ever run.
  for (const char* action : {"uninstall", "start", "stop", "restart"}) {
    auto s = svc->control(action);
    ASSERT_FALSE(s) << action;
    EXPECT_EQ(s.error().message(),
              std::string("Failed to ") + action + " Ternyx Corvel: service TernyxCorvel is not installed");
  }
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(SystemdManagerTest, AFailedEnableLeavesNothingInstalled) {
  failOn("enable TernyxCorvel.service");
  auto s = service()->control("install");
  ASSERT_FALSE(s);
  // The error carries the systemctl path, its arguments, the exit status and the script's standard
  // error.
  EXPECT_EQ(s.error().message(), "Failed to install Ternyx Corvel: " + script_.string() +
                                     " enable TernyxCorvel.service: exit status 1: Failed to enable unit: boom");
  EXPECT_FALSE(pathExists(unitFile()));
  // After the failed enable the unit file is removed and the daemon reloaded again.
  EXPECT_THAT(calls(), ElementsAre("daemon-reload", "enable TernyxCorvel.service", "daemon-reload"));
}

TEST_F(SystemdManagerTest, AMissingSystemctlIsReported) {
  // A unit file is written so the installed check passes and start has to spawn the missing
  // program.
  testing::writeText(unitFile(), "x");
  auto s = service((dir_.path() / "no-such-systemctl").string())->control("start");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("posix_spawn"));
  EXPECT_THAT(s.error().message(), HasSubstr("No such file or directory"));
}

// The console run: a stop signal sent to the thread that runs the host ends it through
// Stop, and threads started by Start do not take the signal away from it.
TEST(SystemdConsoleRun, StopSignalCallsStopAndReturnsItsResult) {
  struct Recorder : Callbacks {
    std::promise<void> started;
    bool workerBlocksStopSignals = false;
    int stops = 0;
    Status Start() override {
      // Reads the signal mask of a thread made during Start, to show that it inherits SIGINT and
      // SIGTERM blocked and cannot take them from the host thread.
      std::thread([this] {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        workerBlocksStopSignals = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
      }).join();
      started.set_value();
      return ok();
    }
    Status Stop() override {
      ++stops;
      return fail("save failed");
    }
  };
  for (const int sig : {SIGINT, SIGTERM}) {
    Recorder callbacks;
    auto svc = newService(kDef, newSystemdManager(kDef, callbacks, SystemdSettings{}));
    std::promise<Status> result;
    std::thread host([&] { result.set_value(svc->run()); });
    callbacks.started.get_future().wait();
    // The signal goes to the host thread alone; start is awaited first, so run is already in its
    // wait.
    ASSERT_EQ(pthread_kill(host.native_handle(), sig), 0);
    auto done = result.get_future();
    // The ten-second bound turns a hang into a test failure.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    host.join();
    const Status s = done.get();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "save failed");
    EXPECT_EQ(callbacks.stops, 1);
    EXPECT_TRUE(callbacks.workerBlocksStopSignals);
  }
}

TEST(SystemdConsoleRun, AFailedStartIsReturnedWithoutWaiting) {
  struct Failing : Callbacks {
    Status Start() override { return fail("cannot start"); }
    Status Stop() override { return ok(); }
  } callbacks;
  // run returns Start's error at once, without waiting for any signal.
  auto s = newService(kDef, newSystemdManager(kDef, callbacks, SystemdSettings{}))->run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "cannot start");
}

}  // namespace
}  // namespace corvel::app::service
