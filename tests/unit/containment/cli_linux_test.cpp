// The process runner with real children.
#include <dirent.h>
#include <gtest/gtest.h>

#include "containment/cli.h"

namespace corvel::containment {
namespace {

// "sh" fills $0, so the extra words become $1 onward and reach "$@" unchanged. The script text is
// args[1], which the assertions print on failure.
PreparedCommand sh(const std::string& script, std::vector<std::string> extra = {}) {
  PreparedCommand c{"/bin/sh", {"-c", script, "sh"}};
  c.args.insert(c.args.end(), extra.begin(), extra.end());
  return c;
}

// Counts every entry in /proc/self/fd, including the dot entries and the descriptor of the open
// directory. Those extras are the same on each call, so a before/after comparison still shows
// leaks.
int openDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// Only standard error is captured. The echo to standard output yields empty text.
TEST(ExecuteCLICommand, StatusAndStandardError) {
  const struct {
    PreparedCommand cmd;
    std::string text;
    std::optional<std::string> err;
  } cases[] = {
      {sh("printf err >&2; exit 3"), "err", "exit status 3"},
      {sh("echo only-out"), "", std::nullopt},
      {sh("exit 1"), "", "exit status 1"},
      {sh("printf 'warn\\n' >&2"), "warn\n", std::nullopt},
      {sh("printf '\\377\\r\\n' >&2; exit 2"), "\xff\r\n", "exit status 2"},  // bytes unchanged
      {sh("kill -9 $$"), "", "terminated by signal 9"},
      // The arguments reach the child one by one, empty and spaced ones included.
      {sh("printf '[%s]' \"$@\" >&2", {"a b", "", "'q'", "\"d\""}), "[a b][]['q'][\"d\"]", std::nullopt},
      // Standard input is empty.
      {sh("cat >&2"), "", std::nullopt},
  };
  for (const auto& c : cases) {
    const TextOutcome out = executeCLICommand(c.cmd);
    EXPECT_EQ(out.text, c.text) << c.cmd.args[1];
    // The optional messages are compared, so a missing error is checked as strictly as a present
    // one.
    EXPECT_EQ(out.err ? std::optional(out.err->message()) : std::nullopt, c.err) << c.cmd.args[1];
  }
}

TEST(ExecuteCLICommand, ProgramNotFound) {
  for (const char* program : {"corvel-no-such-program", "/nonexistent/tool", "/etc/passwd"}) {
    const TextOutcome out = executeCLICommand(PreparedCommand{program, {"x"}});
    EXPECT_TRUE(out.failed()) << program;
    EXPECT_EQ(out.text, "") << program;
  }
  EXPECT_TRUE(executeCLICommand(PreparedCommand{"", {}}).failed());
}

TEST(ExecuteCLICommand, ArgumentWithNulIsRefused) {
  const TextOutcome out = executeCLICommand(sh("exit 0", {std::string("a\0b", 3)}));
  EXPECT_TRUE(out.failed());
}

// 3000000 'x' bytes plus "end" make 3000003 bytes of captured text.
TEST(ExecuteCLICommand, LargeStandardErrorIsCapturedWhole) {
  // Far beyond a pipe's buffer: a runner that waits before reading never returns.
  const TextOutcome out = executeCLICommand(sh("head -c 3000000 /dev/zero | tr '\\0' x >&2; printf end >&2; exit 4"));
  ASSERT_EQ(out.text.size(), 3000003u);
  EXPECT_EQ(out.text.find_first_not_of('x'), 3000000u);
  EXPECT_EQ(out.text.substr(3000000), "end");
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message(), "exit status 4");
}

// The child lists its open descriptors and where 0 and 1 point. Only 0, 1 and 2 may exist, with
// standard input and output on /dev/null. A failed start is included before the descriptor count
// is compared again.
TEST(ExecuteCLICommand, ChildSeesOnlyItsThreeStreamsAndNoDescriptorLeaks) {
  const int before = openDescriptors();
  const TextOutcome out =
      executeCLICommand(sh("set -- /proc/$$/fd/*; for f; do [ -e \"$f\" ] && printf '%s ' \"${f##*/}\" >&2; done; "
                           "x=$(readlink /proc/$$/fd/0 /proc/$$/fd/1); printf '%s\\n' \"$x\" >&2"));
  // [ -e ] drops glob results that no longer exist when tested, so only the three standard streams
  // are printed.
  EXPECT_EQ(out.text, "0 1 2 /dev/null\n/dev/null\n");
  EXPECT_FALSE(out.failed());
  executeCLICommand(PreparedCommand{"corvel-no-such-program", {}});
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace corvel::containment
