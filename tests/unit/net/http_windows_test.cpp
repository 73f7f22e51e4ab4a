// The Windows side of the HTTPS fixture, run under Wine: the server script runs as a host
// process (Wine starts host binaries), its CA goes into the machine's root store while the
// test process runs, and the proxy variables are set before the first request.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/json/codec.h"
#include "base/win/util.h"
#include "base/win/windows_include.h"
#include "net/http.h"
#include "support/https_test_server.h"
#include "support/test_util.h"

#include <wincrypt.h>

namespace corvel::testing {

namespace {

// Host path of a Windows path; only Wine offers the conversion.
std::optional<std::string> hostPath(const std::filesystem::path& p) {
  using Convert = char* (*)(const wchar_t*);
  auto convert = reinterpret_cast<Convert>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (convert == nullptr) return std::nullopt;
  char* unixPath = convert(p.wstring().c_str());
  if (unixPath == nullptr) return std::nullopt;
  std::string out(unixPath);
  HeapFree(GetProcessHeap(), 0, unixPath);
  return out;
}

class WineServers {
 public:
  WineServers() {
    const auto dir = hostPath(dir_.path());
    if (!dir) {
      whyNot_ = "the fixture server needs Wine to start a host process";
      return;
    }
    std::wstring cmd = L"\"/usr/bin/python3\" \"" + win::toWide(httpsServerScript()) + L"\" \"" + win::toWide(*dir) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      whyNot_ = win::lastError("CreateProcessW /usr/bin/python3").message();
      return;
    }
    win::UniqueHandle process(pi.hProcess), thread(pi.hThread);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto portsFile = dir_.path() / "ports.json";
    std::error_code ec;
    while (!std::filesystem::exists(portsFile, ec)) {
      if (std::chrono::steady_clock::now() > deadline) {
        whyNot_ = "the fixture server did not start";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!readHttpsTestPorts(portsFile, servers_, whyNot_)) return;

    if (auto s = trustCa(dir_.path() / "ca.der"); !s) {
      whyNot_ = s.error().message();
      return;
    }
    // Read when the client is made, at the first request of the process: requests to
    // "localhost" go direct, those to any other name through the fixture's proxy.
    SetEnvironmentVariableW(L"HTTPS_PROXY", (L"http://127.0.0.1:" + std::to_wstring(servers_.proxy)).c_str());
    SetEnvironmentVariableW(L"NO_PROXY", L"localhost");
    ready_ = true;
  }

  ~WineServers() {
    if (!rootKey_.empty()) RegDeleteKeyExW(HKEY_LOCAL_MACHINE, rootKey_.c_str(), KEY_WOW64_64KEY, 0);
  }

  const HttpsTestServers* get(std::string& whyNot) const {
    if (!ready_) whyNot = whyNot_;
    return ready_ ? &servers_ : nullptr;
  }

 private:
  // The machine's root store is a registry store: one subkey per certificate, named by its
  // SHA-1 thumbprint, whose "Blob" holds the serialized certificate (property 32, the DER).
  // Written before the first request, it is read when the chain engine loads the roots.
  Status trustCa(const std::filesystem::path& derFile) {
    std::ifstream in(derFile, std::ios::binary);
    const std::vector<char> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (der.empty()) return fail("ca.der is missing");
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                       static_cast<DWORD>(der.size()));
    if (cert == nullptr) return fail(win::lastError("CertCreateCertificateContext"));
    BYTE sha1[20];
    DWORD sha1Size = sizeof(sha1);
    const BOOL gotHash = CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, sha1, &sha1Size);
    const DWORD hashError = GetLastError();
    CertFreeCertificateContext(cert);
    if (!gotHash) return fail(win::errorFrom("CertGetCertificateContextProperty", hashError));
    std::wstring thumbprint;
    for (DWORD i = 0; i < sha1Size; ++i) {
      static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
      thumbprint += kHex[sha1[i] >> 4];
      thumbprint += kHex[sha1[i] & 15];
    }
    std::vector<BYTE> blob(12 + der.size());
    constexpr DWORD kCertPropId = 32;  // CERT_CERT_PROP_ID
    const DWORD header[3] = {kCertPropId, 1, static_cast<DWORD>(der.size())};
    memcpy(blob.data(), header, sizeof(header));
    memcpy(blob.data() + 12, der.data(), der.size());

    rootKey_ = L"Software\\Microsoft\\SystemCertificates\\ROOT\\Certificates\\" + thumbprint;
    HKEY key = nullptr;
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, rootKey_.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                                 nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) {
      rootKey_.clear();
      return fail(win::errorFrom("RegCreateKeyExW", static_cast<DWORD>(rc)));
    }
    rc = RegSetValueExW(key, L"Blob", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return fail(win::errorFrom("RegSetValueExW", static_cast<DWORD>(rc)));
    return ok();
  }

  TempDir dir_;
  std::wstring rootKey_;
  bool ready_ = false;
  std::string whyNot_;
  HttpsTestServers servers_;
};

}  // namespace

const HttpsTestServers* httpsTestServers(std::string& whyNot) {
  static WineServers servers;
  return servers.get(whyNot);
}

}  // namespace corvel::testing

namespace corvel::net {
namespace {

TEST(HttpsWinHttpClient, NamedProxyWithBypassList) {
  std::string whyNot;
  const auto* servers = testing::httpsTestServers(whyNot);
  if (servers == nullptr) GTEST_SKIP() << whyNot;

  auto proxyLog = [&] {
    auto r = get(servers->url(servers->trusted, "/proxy-log"), {}, "");
    return r ? *r : r.error().message();
  };
  const std::string before = proxyLog();
  EXPECT_EQ(before.find("localhost:"), std::string::npos) << before;  // bypassed

  auto r = post(servers->url(servers->trusted, "/echo", "proxied.test"), {}, "through the tunnel");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_NE(proxyLog().find("\"proxied.test:" + std::to_string(servers->trusted) + "\""), std::string::npos)
      << proxyLog();
}

}  // namespace
}  // namespace corvel::net
