#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

#include "crypto/digest.h"
#include "base/win/nt_status.h"
#include "base/win/util.h"

namespace corvel::crypto {

namespace {

using UniqueAlg = win::UniqueBCryptAlg;
using UniqueHash = win::UniqueBCryptHash;

// A call that cannot fail on a valid hash object did: the process is in no state to go on.
[[noreturn]] void digestBroken(std::string_view call, NTSTATUS st) {
  std::fprintf(stderr, "digest: %s\n", win::ntStatusError(call, st).message().c_str());
  std::abort();
}

// One algorithm provider per algorithm for the whole process. It is never closed: a hash
// object in use on another thread while the process exits keeps a live provider.
struct Provider {
  UniqueAlg alg;
  ULONG objectLength = 0;
  std::optional<Error> error;
  // Set once the provider has refused BCRYPT_HASH_REUSABLE_FLAG (older Windows, Wine),
  // so later hashes go straight to re-creating their object after each message.
  mutable std::atomic<bool> refusesReuse{false};
};

Provider* openProvider(const wchar_t* name) {
  auto* p = new Provider;
  BCRYPT_ALG_HANDLE h = nullptr;
  NTSTATUS st = BCryptOpenAlgorithmProvider(&h, name, nullptr, 0);
  if (!BCRYPT_SUCCESS(st)) {
    p->error = win::ntStatusError("BCryptOpenAlgorithmProvider", st);
    return p;
  }
  p->alg.reset(h);
  ULONG got = 0;
  st = BCryptGetProperty(h, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&p->objectLength), sizeof p->objectLength,
                         &got, 0);
  if (!BCRYPT_SUCCESS(st)) p->error = win::ntStatusError("BCryptGetProperty", st);
  return p;
}

const Provider* provider(DigestAlgorithm alg) {
  switch (alg) {
    case DigestAlgorithm::kMd5: {
      static const Provider* p = openProvider(BCRYPT_MD5_ALGORITHM);
      return p;
    }
    case DigestAlgorithm::kSha1: {
      static const Provider* p = openProvider(BCRYPT_SHA1_ALGORITHM);
      return p;
    }
    case DigestAlgorithm::kSha256: {
      static const Provider* p = openProvider(BCRYPT_SHA256_ALGORITHM);
      return p;
    }
  }
  return nullptr;
}

}  // namespace

// The hash object lives in a buffer of its own, so that re-creating it after a message
// (where the provider refuses reusable objects) allocates nothing and cannot run short.
struct Digest::Impl {
  DigestAlgorithm alg;
  const Provider* provider;
  bool reusable = false;
  std::unique_ptr<UCHAR[]> object;  // declared before `hash`: outlives it
  UniqueHash hash;

  NTSTATUS createHash(ULONG flags) {
    BCRYPT_HASH_HANDLE h = nullptr;
    const NTSTATUS st =
        BCryptCreateHash(provider->alg.get(), &h, object.get(), provider->objectLength, nullptr, 0, flags);
    if (BCRYPT_SUCCESS(st)) hash.reset(h);
    return st;
  }
};

Result<Digest> Digest::create(DigestAlgorithm alg) {
  const Provider* p = provider(alg);
  if (p == nullptr) return fail("BCryptOpenAlgorithmProvider: unknown digest algorithm");
  if (p->error) return fail(*p->error);
  auto impl = std::make_unique<Impl>();
  impl->alg = alg;
  impl->provider = p;
  impl->object = std::make_unique<UCHAR[]>(p->objectLength);
  if (!p->refusesReuse.load(std::memory_order_relaxed)) {
    if (BCRYPT_SUCCESS(impl->createHash(BCRYPT_HASH_REUSABLE_FLAG))) {
      impl->reusable = true;
      return Digest(std::move(impl));
    }
    p->refusesReuse.store(true, std::memory_order_relaxed);
  }
  if (const NTSTATUS st = impl->createHash(0); !BCRYPT_SUCCESS(st)) return fail(win::ntStatusError("BCryptCreateHash", st));
  return Digest(std::move(impl));
}

Digest::Digest(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

DigestAlgorithm Digest::algorithm() const { return impl_->alg; }

void Digest::update(const void* data, size_t size) noexcept {
  // BCrypt counts in ULONG: a larger buffer goes in pieces. The data is not changed;
  // the prototype merely lacks the const.
  auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
  constexpr size_t kMaxPiece = std::numeric_limits<ULONG>::max();
  while (size > 0) {
    const ULONG n = static_cast<ULONG>(size < kMaxPiece ? size : kMaxPiece);
    if (const NTSTATUS st = BCryptHashData(impl_->hash.get(), p, n, 0); !BCRYPT_SUCCESS(st))
      digestBroken("BCryptHashData", st);
    p += n;
    size -= n;
  }
}

DigestValue Digest::finish() noexcept {
  DigestValue v;
  v.size = static_cast<uint8_t>(digestSize(impl_->alg));
  if (const NTSTATUS st = BCryptFinishHash(impl_->hash.get(), v.bytes.data(), v.size, 0); !BCRYPT_SUCCESS(st))
    digestBroken("BCryptFinishHash", st);
  if (!impl_->reusable) {
    impl_->hash.reset();
    if (const NTSTATUS st = impl_->createHash(0); !BCRYPT_SUCCESS(st)) digestBroken("BCryptCreateHash", st);
  }
  return v;
}

}  // namespace corvel::crypto
