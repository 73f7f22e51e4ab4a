// The Linux side of the HTTPS fixture, and what only the libcurl client does: the proxy and
// the CA bundle come from the environment.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json/codec.h"
#include "net/http.h"
#include "support/https_test_server.h"
#include "support/test_util.h"

// Passed to posix_spawn so the server runs with this process's environment.
extern char** environ;

namespace corvel::testing {

namespace {

// Starts the HTTPS fixture server as a child, waits for its ports file and keeps the reason when
// any step fails; the destructor stops the child.
class LinuxServers {
 public:
  LinuxServers() {
    // Requests to the fixture go direct unless a test says otherwise.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      unsetenv(name);
    // Without the interpreter there is no server, and the tests skip with this reason.
    if (access("/usr/bin/python3", X_OK) != 0) {
      whyNot_ = "/usr/bin/python3 is not available";
      return;
    }
    int fds[2];
    if (pipe(fds) != 0) {
      whyNot_ = "pipe failed";
      return;
    }
    // Only the read end becomes the child's stdin; the write end is close-on-exec, so this process
    // stays its only writer and closing it ends the child's input.
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    stdinWrite_ = fds[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // The server's stdout goes to /dev/null so it does not mix with the test output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string script = httpsServerScript();
    const std::string dir = dir_.path().string();
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                    const_cast<char*>(dir.c_str()), const_cast<char*>("--watch-stdin"), nullptr};
    // A failed spawn resets pid_ to 0 so the destructor sends no signal.
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has no use for the read end once the child has its copy.
    close(fds[0]);
    if (rc != 0) {
      whyNot_ = "posix_spawn of the fixture server failed";
      pid_ = 0;
      return;
    }
    // Certificate generation and start-up take a moment; a loaded machine may take longer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto portsFile = dir_.path() / "ports.json";
    // Polls every 50 ms for the ports file, for up to 60 seconds.
    while (!std::filesystem::exists(portsFile)) {
      int status = 0;
      // WNOHANG reaps an early exit without blocking; pid_ is cleared so the destructor neither
      // signals nor waits on a reaped child.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        whyNot_ = "the fixture server exited early";
        return;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        whyNot_ = "the fixture server did not start";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Fills servers_ or sets whyNot_; on failure ready_ stays false.
    if (!readHttpsTestPorts(portsFile, servers_, whyNot_)) return;
    caFile_ = (dir_.path() / "ca.pem").string();
    // Read by the client when it is made, at the first request of the process.
    setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
    ready_ = true;
  }

  // Closes the child's stdin first, then sends SIGTERM and waits so no zombie is left.
  ~LinuxServers() {
    if (stdinWrite_ >= 0) close(stdinWrite_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  // Returns null and copies the reason when the server did not come up.
  const HttpsTestServers* get(std::string& whyNot) const {
    if (!ready_) whyNot = whyNot_;
    return ready_ ? &servers_ : nullptr;
  }

 private:
  TempDir dir_;
  pid_t pid_ = 0;
  int stdinWrite_ = -1;
  bool ready_ = false;
  std::string whyNot_;
  std::string caFile_;
  HttpsTestServers servers_;
};

}  // namespace

// A function-local static: the first caller starts the one server of the process, and it is
// stopped at exit.
const HttpsTestServers* httpsTestServers(std::string& whyNot) {
  static LinuxServers servers;
  return servers.get(whyNot);
}

}  // namespace corvel::testing

namespace corvel::net {
namespace {

using corvel::testing::ScopedEnv;

// Checks both spellings of the proxy variables: a request to proxied.test must show up in the
// proxy's log, while one covered by no_proxy must leave that log as it was.
TEST(HttpsLinuxClient, ProxyFromTheEnvironment) {
  std::string whyNot;
  const auto* servers = testing::httpsTestServers(whyNot);
  if (servers == nullptr) GTEST_SKIP() << whyNot;

  // Returns the error text on failure so a comparison shows what went wrong.
  auto proxyLog = [&] {
    auto r = get(servers->url(servers->trusted, "/proxy-log"), {}, "");
    return r ? *r : r.error().message();
  };
  const std::string viaProxy = servers->url(servers->trusted, "/echo", "proxied.test");
  const std::string direct = servers->url(servers->trusted, "/echo");
  {
    ScopedEnv proxy("https_proxy", "http://127.0.0.1:" + std::to_string(servers->proxy));
    ScopedEnv noProxy("no_proxy", "localhost");
    auto r = post(viaProxy, {}, "through the tunnel");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The log must name proxied.test with the trusted port, so the client sent the host through
    // the proxy, not an address it resolved itself.
    EXPECT_NE(proxyLog().find("\"proxied.test:" + std::to_string(servers->trusted) + "\""), std::string::npos)
        << proxyLog();
  }
  {
    ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(servers->proxy));
    ScopedEnv noProxy("NO_PROXY", "localhost");
    const std::string before = proxyLog();
    auto r = post(direct, {}, "direct");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // An unchanged log shows this request went direct.
    EXPECT_EQ(proxyLog(), before);
  }
}

}  // namespace
}  // namespace corvel::net
