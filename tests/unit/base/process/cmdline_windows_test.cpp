// The quoting checked against the system's own splitter.
#include "base/win/util.h"  // before shellapi.h, which needs <windows.h>

#include <shellapi.h>

#include <random>

#include <gtest/gtest.h>

#include "base/process/cmdline.h"

namespace corvel {
namespace {

// Splits a line with the system's CommandLineToArgvW and converts each argument to UTF-8, so the
// quoting is judged by the rules Windows itself applies.
std::vector<std::string> splitWithSystem(const std::string& commandLine) {
  int argc = 0;
  // The line is widened first, because the call takes a UTF-16 string.
  win::LocalPtr<LPWSTR> argv(CommandLineToArgvW(win::toWide(commandLine).c_str(), &argc));
  std::vector<std::string> out;
  if (!argv) {
    // The failure is recorded, and the empty list returned then also fails the comparison against
    // the non-empty lists used here.
    ADD_FAILURE() << "CommandLineToArgvW: " << win::lastError("CommandLineToArgvW").message();
    return out;
  }
  for (int i = 0; i < argc; ++i) out.push_back(win::toUtf8(argv.get()[i]));
  return out;
}

TEST(WindowsCommandLine, RoundTripsThroughCommandLineToArgvW) {
  const std::vector<std::vector<std::string>> lists = {
      {"C:\\Program Files\\Corvel\\corvel.exe", "C:\\ProgramData\\conf.json"},
      {"C:\\p.exe", "", "a b", "\"", "\\\"", "a\\\\\"b", "end\\", "two\\\\", "x y\\", "tab\there"},
      {"C:\\tools\\", "\\\\server\\share\\dir with space\\", "\"quoted\"", "ünï cødé"},
  };
  // Each list must come back unchanged. Its first element tests the program-name rule, and the
  // rest test the argument rules.
  for (const auto& args : lists) EXPECT_EQ(splitWithSystem(buildWindowsCommandLine(args)), args);
}

TEST(WindowsCommandLine, RandomArgumentsRoundTrip) {
  // The characters the rules treat specially, mixed with ordinary ones.
  const char alphabet[] = {'a', ' ', '\\', '"', '\t', 'b'};
  // The fixed seed makes every run check the same 300 lists.
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1);
  std::uniform_int_distribution<int> len(0, 8);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> args = {"C:\\Windows\\System32\\cmd.exe"};
    for (int i = 0; i < 3; ++i) {
      std::string a;
      for (int n = len(rng); n > 0; --n) a += alphabet[pick(rng)];
      args.push_back(a);
    }
    // ASSERT stops at the first mismatch and prints the built line.
    ASSERT_EQ(splitWithSystem(buildWindowsCommandLine(args)), args) << buildWindowsCommandLine(args);
  }
}

}  // namespace
}  // namespace corvel
