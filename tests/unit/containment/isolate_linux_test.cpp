// Isolation and release against a stand-in "powershell" first on PATH.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_tool_linux.h"
#include "containment/isolate.h"
#include "embedded/isolate_ps1.h"
#include "embedded/release_ps1.h"

namespace corvel::containment {
namespace {

namespace fs = std::filesystem;

const std::string kId = "0b5c6a3e-2f1d-4c8b-9a7e-5d4c3b2a1f0e";
// The empty entry stands for an absent host and must not break the run.
const std::vector<std::string> kHosts = {"endpoint.example.com:443", "", "api.vorpane.net:443"};

// An empty listing after a run shows the script file was removed.
std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

// The script path of the last run, from its command text "& '<path>' ...".
fs::path scriptOf(const std::vector<std::string>& args) {
  // args[3] is the -Command text. The path starts after the three characters "& '" and runs to the
  // next single quote. For "& '/t/isolate.12.ps1' -backupDir ..." this gives /t/isolate.12.ps1.
  const std::string& text = args.at(3);
  return text.substr(3, text.find('\'', 3) - 3);
}

// The fake replaces "powershell" for every test, and the temporary directory receives the script
// files.
class IsolateRun : public ::testing::Test {
 protected:
  testing::FakeTool ps_{"powershell"};
  testing::TempDir dir_;
};

TEST_F(IsolateRun, IsolateWritesRunsAndRemovesTheScript) {
  ps_.answer(0, "");
  const TextOutcome out = isolate(dir_.path(), kHosts, kId);
  EXPECT_FALSE(out.failed());
  EXPECT_EQ(out.text, "");

  const auto args = ps_.lastArgs();
  const fs::path script = scriptOf(args);
  EXPECT_EQ(script.parent_path(), dir_.path());
  const std::string name = script.filename().string();
  EXPECT_TRUE(name.starts_with("isolate.") && name.ends_with(".ps1")) << name;
  // "isolate." is 8 characters long, so from index 8 only digits may appear until the ".ps1" that
  // starts at size minus 4.
  EXPECT_EQ(name.find_first_not_of("0123456789", 8), name.size() - 4) << name;
  EXPECT_EQ(args, newIsolateCmd(script, kHosts, kId, dir_.path()).args);
  // The script file the fake was handed holds exactly the embedded isolate script's bytes.
  EXPECT_EQ(ps_.lastScript(), embedded::isolate_ps1);
  EXPECT_TRUE(filesIn(dir_.path()).empty());
}

// Each case gives the fake a status and text and states the outcome's text and failure flag. A
// failed run whose text matches the already-isolated or already-released form becomes a success
// with a fixed message.
TEST_F(IsolateRun, Answers) {
  const struct {
    bool release;
    int status;
    std::string stderrText;
    std::string text;
    bool failed;
  } cases[] = {
      {false, 1,
       "Error when exporting firewall policy to C:\\x\\policy_bak.wfw: Cannot create a file when that file already "
       "exists.\r\n",
       "Endpoint already isolated", false},
      {false, 1, "AllowHost: No such host is known\r\n", "AllowHost: No such host is known\r\n", true},
      {false, 0, "WARNING: x\r\n", "WARNING: x\r\n", false},
      // The already-isolated text counts only for a failed run.
      {false, 0, "Cannot create a file when that file already exists",
       "Cannot create a file when that file already exists", false},
      {true, 1,
       "Error when importing firewall policy from C:\\x\\policy_bak.wfw: The system cannot find the file "
       "specified.\r\n",
       "Endpoint already released from isolation", false},
      {true, 1, "Error when deleting C:\\x\\policy_bak.wfw after importing firewall policy: denied\r\n",
       "Error when deleting C:\\x\\policy_bak.wfw after importing firewall policy: denied\r\n", true},
      {true, 0, "", "", false},
      // Isolated-state text in a release is just a failure.
      {true, 1, "Cannot create a file when that file already exists",
       "Cannot create a file when that file already exists", true},
  };
  for (const auto& c : cases) {
    ps_.answer(c.status, c.stderrText);
    const TextOutcome out = c.release ? releaseFromIsolation(dir_.path()) : isolate(dir_.path(), kHosts, kId);
    EXPECT_EQ(out.text, c.text) << c.stderrText;
    EXPECT_EQ(out.failed(), c.failed) << c.stderrText;
    // The script file is removed after every outcome, failed ones included.
    EXPECT_TRUE(filesIn(dir_.path()).empty());
  }
}

TEST_F(IsolateRun, ReleaseRunsItsOwnScript) {
  ps_.answer(0, "");
  EXPECT_FALSE(releaseFromIsolation(dir_.path()).failed());
  const auto args = ps_.lastArgs();
  const fs::path script = scriptOf(args);
  EXPECT_TRUE(script.filename().string().starts_with("releaseFromIsolation.")) << script;
  EXPECT_EQ(args, newReleaseFromIsolationCmd(script, dir_.path()).args);
  EXPECT_EQ(ps_.lastScript(), embedded::release_ps1);
  EXPECT_TRUE(filesIn(dir_.path()).empty());
}

TEST_F(IsolateRun, NoScriptFileNoRun) {
  const fs::path missing = dir_ / "missing";
  // With no directory the script cannot be written, so the outcome's text is the error message,
  // which begins "open <dir>/". The run count shows powershell was never started.
  for (const TextOutcome& out : {isolate(missing, kHosts, kId), releaseFromIsolation(missing)}) {
    ASSERT_TRUE(out.failed());
    EXPECT_EQ(out.text, out.err->message());
    EXPECT_TRUE(out.text.starts_with("open " + missing.string() + "/")) << out.text;
  }
  EXPECT_EQ(ps_.runs(), 0);
}

}  // namespace
}  // namespace corvel::containment
