#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "crypto/digest.h"

namespace corvel::crypto {

namespace {

// "<call>: <OpenSSL's reason>" from the thread's error queue, which is cleared.
Error sslError(std::string_view call) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return Error(format("%s: %s", call, text));
}

// A call that cannot fail on a valid context did: the process is in no state to go on.
[[noreturn]] void digestBroken(std::string_view call) {
  const Error e = sslError(call);
  std::fprintf(stderr, "digest: %s\n", e.message().c_str());
  std::abort();
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The algorithm's implementation, fetched from the default provider once per process and
// kept to the end (never freed). Starting a message with a fetched digest skips the
// name lookup that EVP_md5() and its kind cost on every EVP_DigestInit_ex; with the
// contexts restarted once per scanned file, that lookup would be most of a small file's cost.
const EVP_MD* fetchedDigest(DigestAlgorithm alg) {
  switch (alg) {
    case DigestAlgorithm::kMd5: {
      static const EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
      return md;
    }
    case DigestAlgorithm::kSha1: {
      static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
      return md;
    }
    case DigestAlgorithm::kSha256: {
      static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
      return md;
    }
  }
  return nullptr;
}

}  // namespace

struct Digest::Impl {
  DigestAlgorithm alg;
  const EVP_MD* md;
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx;
};

Result<Digest> Digest::create(DigestAlgorithm alg) {
  const EVP_MD* md = fetchedDigest(alg);
  if (md == nullptr) return fail(sslError("EVP_MD_fetch"));
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return fail(sslError("EVP_MD_CTX_new"));
  if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return fail(sslError("EVP_DigestInit_ex"));
  return Digest(std::make_unique<Impl>(Impl{alg, md, std::move(ctx)}));
}

Digest::Digest(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

DigestAlgorithm Digest::algorithm() const { return impl_->alg; }

void Digest::update(const void* data, size_t size) noexcept {
  if (EVP_DigestUpdate(impl_->ctx.get(), data, size) != 1) digestBroken("EVP_DigestUpdate");
}

DigestValue Digest::finish() noexcept {
  DigestValue v;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), v.bytes.data(), &len) != 1) digestBroken("EVP_DigestFinal_ex");
  v.size = static_cast<uint8_t>(len);
  // The same context starts the next message: no allocation per message.
  if (EVP_DigestInit_ex(impl_->ctx.get(), impl_->md, nullptr) != 1) digestBroken("EVP_DigestInit_ex");
  return v;
}

}  // namespace corvel::crypto
