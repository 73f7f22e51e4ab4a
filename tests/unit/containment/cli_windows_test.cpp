// The Windows process runner with real children: the stand-in tool built beside the tests
// (fake_powershell.exe) and the system's command interpreter.
#include "containment/cli_windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/win/util.h"
#include "containment/cli.h"
#include "base/process/cmdline.h"
#include "support/test_util.h"

namespace corvel::containment {
namespace {

namespace fs = std::filesystem;

// Passing a null module gives the running test executable's path. The fake tool is built in that
// directory.
fs::path testBinaryDir() {
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return fs::path(std::wstring(buf, n)).parent_path();
}

// The system directory, which the runner's fixed program paths are expected under.
std::wstring systemDir() {
  wchar_t buf[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return std::wstring(buf, n);
}

// Sets an environment variable for the test's lifetime; the children inherit it.
class ScopedEnv {
 public:
  // The previous value is kept only when it fits the 32768-character buffer. A zero return means
  // there was nothing to keep.
  ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
    wchar_t buf[32768];
    const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    had_ = n > 0 && n < 32768;
    if (had_) old_.assign(buf, n);
    SetEnvironmentVariableW(name, value.c_str());
  }
  // Restores the saved value, or deletes the variable when none was kept.
  ~ScopedEnv() { SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }

 private:
  const wchar_t* name_;
  bool had_ = false;
  std::wstring old_;
};

// Reads the file in binary mode, so line ends are compared byte for byte.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class WindowsRunner : public ::testing::Test {
 protected:
  const fs::path fake_ = testBinaryDir() / "fake_powershell.exe";
  testing::TempDir dir_;
};

// The fake writes the command line it received to the file named by CORVEL_FAKE_PS_LOG. The
// arguments cover spaces, an empty word, an embedded double quote, a trailing backslash and
// non-ASCII text.
TEST_F(WindowsRunner, CommandLineReachesTheChildByTheSplittingRules) {
  ASSERT_TRUE(fs::exists(fake_)) << fake_.string();
  const fs::path log = dir_ / "log.txt";
  ScopedEnv logEnv(L"CORVEL_FAKE_PS_LOG", log.wstring());
  const std::string program = pathToUtf8(fake_);
  const PreparedCommand cmd{program,
                            {"-ExecutionPolicy", "RemoteSigned", "-Command",
                             "& 'C:\\Data dir\\isolate.1.ps1' -whitelist a:1,b:2", "", "q\"uote", "tail\\", "ünï"}};
  const TextOutcome out = executeCLICommand(cmd);
  EXPECT_FALSE(out.failed()) << (out.err ? out.err->message() : "");
  std::vector<std::string> words = {program};
  words.insert(words.end(), cmd.args.begin(), cmd.args.end());
  // The runner's line must equal buildWindowsCommandLine over the program and its arguments. The
  // fake adds one newline after it.
  EXPECT_EQ(readAll(log), buildWindowsCommandLine(words) + "\n");
}

// Three variables tell the fake what to write to standard error, how many times to repeat it, and
// which exit status to return.
TEST_F(WindowsRunner, StandardErrorAndExitStatus) {
  const struct {
    const wchar_t* text;
    const wchar_t* repeat;
    const wchar_t* status;
    std::string expected;
    std::optional<std::string> err;
  } cases[] = {
      {L"New-NetFirewallRule : Windows System Error 183\r\n", L"1", L"1",
       "New-NetFirewallRule : Windows System Error 183\r\n", "exit status 1"},
      {L"", L"1", L"1", "", "exit status 1"},
      {L"warn", L"1", L"0", "warn", std::nullopt},
      {L"\u00e9", L"1", L"0", "\xc3\xa9", std::nullopt},  // bytes unchanged, no code-page conversion
      // Far beyond the pipe's buffer.
      {L"0123456789abcdef", L"131072", L"7", "", "exit status 7"},
  };
  for (const auto& c : cases) {
    ScopedEnv text(L"CORVEL_FAKE_PS_STDERR", c.text);
    ScopedEnv repeat(L"CORVEL_FAKE_PS_STDERR_REPEAT", c.repeat);
    ScopedEnv status(L"CORVEL_FAKE_PS_EXIT", c.status);
    const TextOutcome out = executeCLICommand(PreparedCommand{pathToUtf8(fake_), {}});
    // Only the large case has an empty expected text and a repeat other than 1. Its 16 bytes times
    // 131072 make 2097152 bytes, so the test checks the size and the tail instead of building the
    // whole string.
    if (c.expected.empty() && std::wstring_view(c.repeat) != L"1") {
      ASSERT_EQ(out.text.size(), 16u * 131072u);
      EXPECT_EQ(out.text.substr(out.text.size() - 16), "0123456789abcdef");
    } else {
      EXPECT_EQ(out.text, c.expected);
    }
    EXPECT_EQ(out.err ? std::optional(out.err->message()) : std::nullopt, c.err);
  }
}

// A bare "cmd" must resolve to the system directory's interpreter. echo leaves its trailing space
// and CRLF, so only the start and the end are checked.
TEST_F(WindowsRunner, CommandInterpreterRunsFromTheSystemDirectory) {
  const TextOutcome out = executeCLICommand(PreparedCommand{"cmd", {"/C", "echo err 1>&2 & exit 3"}});
  EXPECT_TRUE(out.text.starts_with("err") && out.text.ends_with("\r\n")) << out.text;
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message(), "exit status 3");
}

// The two known names resolve without regard to case or a ".exe" suffix, to fixed paths under the
// system directory.
TEST_F(WindowsRunner, ProgramResolution) {
  const std::wstring sys = systemDir();
  EXPECT_EQ(containment::resolveProgramPath("cmd"), sys + L"\\cmd.exe");
  EXPECT_EQ(containment::resolveProgramPath("CMD.EXE"), sys + L"\\cmd.exe");
  EXPECT_EQ(containment::resolveProgramPath("powershell"), sys + L"\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(containment::resolveProgramPath("PowerShell.exe"), sys + L"\\WindowsPowerShell\\v1.0\\powershell.exe");

  // Other names: PATH only, never the working directory, and only .exe/.com files.
  fs::create_directories(dir_ / "bin");
  fs::create_directories(dir_ / "cwd");
  fs::copy_file(fake_, dir_ / "bin" / "corvelfake.exe");
  fs::copy_file(fake_, dir_ / "cwd" / "corvelcwd.exe");
  std::ofstream(dir_ / "bin" / "corvelbatch.bat") << "@echo off\r\n";
  // PATH lists the bin directory, ".", and the system directory. The "." entry must still not make
  // the working directory's copy resolvable.
  ScopedEnv path(L"PATH", (dir_ / "bin").wstring() + L";.;" + sys);
  const fs::path oldCwd = fs::current_path();
  // The copy in the working directory would be found by a search that includes the current
  // directory, so this move makes that case meaningful.
  fs::current_path(dir_ / "cwd");
  EXPECT_EQ(containment::resolveProgramPath("corvelfake"), (dir_ / "bin" / "corvelfake.exe").wstring());
  EXPECT_EQ(containment::resolveProgramPath("corvelfake.exe"), (dir_ / "bin" / "corvelfake.exe").wstring());
  // Each of these names resolves to nothing, and running it fails without producing text. That
  // covers a file only in the working directory, a batch file on PATH, an unknown name and the
  // empty name.
  for (const char* name : {"corvelcwd", "corvelbatch", "corvelbatch.bat", "corvel-no-such-program", ""}) {
    auto r = containment::resolveProgramPath(name);
    EXPECT_FALSE(r) << name;
    const TextOutcome out = executeCLICommand(PreparedCommand{name, {}});
    EXPECT_TRUE(out.failed()) << name;
    EXPECT_EQ(out.text, "") << name;
  }
  // The working directory is put back so later tests do not run inside the temporary directory.
  fs::current_path(oldCwd);
}

// A word containing a NUL byte cannot be placed in a command line, so the run fails.
TEST_F(WindowsRunner, ArgumentWithNulIsRefused) {
  const TextOutcome out = executeCLICommand(PreparedCommand{pathToUtf8(fake_), {std::string("a\0b", 3)}});
  EXPECT_TRUE(out.failed());
}

}  // namespace
}  // namespace corvel::containment
