/*
 * Implements AesGcm on Windows CNG (BCrypt) in one of two ways, chosen once per process by
 * useChained(). ChainedGcm drives BCrypt's own GCM mode with chained calls and buffers partial
 * blocks between them. ComposedGcm hands the work to GcmFromEcb and gives it a callback that
 * encrypts blocks with an AES-ECB key. providerChainsGcm() makes the choice: it encrypts and then
 * decrypts a fixed 64-byte message in two 32-byte pieces through ChainedGcm and compares the
 * results with built-in expected values. openAesKey pairs each key handle with its provider
 * handle.
 */
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "crypto/aes_gcm.h"
#include "crypto/gcm_from_ecb.h"
#include "base/win/nt_status.h"
#include "base/win/util.h"

namespace corvel::crypto {

namespace {

using UniqueAlg = win::UniqueBCryptAlg;
using UniqueKey = win::UniqueBCryptKey;
using UniqueHash = win::UniqueBCryptHash;

// An AES key object in the given chaining mode (BCRYPT_CHAIN_MODE_GCM or _ECB). The
// provider handle must outlive the key, so both are kept together.
struct AesKeyObject {
  UniqueAlg alg;
  // Declared after alg, so it is destroyed first and the key is closed before its provider.
  UniqueKey key;
};

Result<AesKeyObject> openAesKey(const AesKey& key, const wchar_t* mode) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS st = BCryptOpenAlgorithmProvider(&alg, BCRYPT_AES_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(st)) return fail(win::ntStatusError("BCryptOpenAlgorithmProvider", st));
  // The provider is owned from this point, so each early return below closes it.
  AesKeyObject obj{UniqueAlg(alg), nullptr};
  // The mode string's length in bytes including its terminator; for example, a 3-character mode
  // name gives (3 + 1) * 2 = 8 bytes.
  const ULONG modeBytes = static_cast<ULONG>((std::wcslen(mode) + 1) * sizeof(wchar_t));
  st = BCryptSetProperty(alg, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(mode)), modeBytes, 0);
  if (!BCRYPT_SUCCESS(st)) return fail(win::ntStatusError("BCryptSetProperty", st));
  BCRYPT_KEY_HANDLE k = nullptr;
  st = BCryptGenerateSymmetricKey(alg, &k, nullptr, 0, const_cast<PUCHAR>(key.data()), static_cast<ULONG>(key.size()), 0);
  if (!BCRYPT_SUCCESS(st)) return fail(win::ntStatusError("BCryptGenerateSymmetricKey", st));
  obj.key.reset(k);
  return obj;
}

Error authFailed() { return Error(std::string(kAuthFailedMessage)); }

// GCM through BCrypt with BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG: every call but the last must
// carry whole 16-byte blocks, so a partial block is held back until more input or the end.
class ChainedGcm final : public AesGcm {
 public:
  // info_ holds pointers into this object's own nonce_, tag_ and mac_ arrays, so it stays valid
  // only while the object stays where it was built; makeChained allocates it with new and hands
  // out only the pointer.
  ChainedGcm(AesKeyObject key, const GcmNonce& nonce, bool encrypt) : key_(std::move(key)), nonce_(nonce), encrypt_(encrypt) {
    BCRYPT_INIT_AUTH_MODE_INFO(info_);
    info_.pbNonce = nonce_.data();
    info_.cbNonce = static_cast<ULONG>(nonce_.size());
    info_.pbTag = tag_.data();
    info_.cbTag = static_cast<ULONG>(tag_.size());
    info_.pbMacContext = mac_.data();
    // mac_ is where BCrypt keeps its running authentication state between chained calls.
    info_.cbMacContext = static_cast<ULONG>(mac_.size());
    info_.dwFlags = BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG;
  }

  Result<size_t> update(std::span<const uint8_t> in, uint8_t* out) override {
    total_ += in.size();
    if (total_ > kGcmMaxPlainBytes) return fail("AES-GCM: message longer than 64 GiB");
    size_t produced = 0;
    // Tops up a held partial block first. Example: with 10 bytes pending and 20 arriving, 6
    // complete the block, which is processed as 16 bytes; the other 14 are then held back, and the
    // call returns 16.
    if (pendingLen_ > 0) {
      const size_t take = std::min(in.size(), pending_.size() - pendingLen_);
      std::memcpy(pending_.data() + pendingLen_, in.data(), take);
      pendingLen_ += take;
      in = in.subspan(take);
      // Still fewer than 16 bytes in total: nothing is processed yet and 0 is returned.
      if (pendingLen_ < pending_.size()) return produced;
      if (auto s = call(pending_.data(), pending_.size(), out); !s) return fail(s.error());
      produced += pending_.size();
      pendingLen_ = 0;
    }
    // Only whole blocks go to BCrypt here, in pieces of at most 1 GiB so the length fits in a
    // ULONG; the remaining 0 to 15 bytes are saved in pending_.
    const size_t whole = in.size() - in.size() % 16;
    for (size_t done = 0; done < whole;) {
      const size_t n = std::min<size_t>(whole - done, size_t{1} << 30);
      if (auto s = call(in.data() + done, n, out + produced); !s) return fail(s.error());
      done += n;
      produced += n;
    }
    pendingLen_ = in.size() - whole;
    std::memcpy(pending_.data(), in.data() + whole, pendingLen_);
    return produced;
  }

  Result<size_t> finish(uint8_t* out, GcmTag& tag) override {
    // Without the chain flag this call becomes the last one, which completes the tag on encryption
    // or checks it on decryption.
    info_.dwFlags &= ~BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG;
    // info_.pbTag points at tag_, so the expected tag has to be copied there before the final
    // BCryptDecrypt.
    if (!encrypt_) tag_ = tag;
    // The final call carries the 0 to 15 held-back bytes, which may be none.
    if (auto s = call(pending_.data(), pendingLen_, out); !s) return fail(s.error());
    if (encrypt_) tag = tag_;
    return pendingLen_;
  }

 private:
  Status call(const uint8_t* in, size_t n, uint8_t* out) {
    ULONG written = 0;
    const ULONG len = static_cast<ULONG>(n);
    // The input is not changed; BCrypt's prototype merely lacks the const.
    PUCHAR input = const_cast<PUCHAR>(in);
    const NTSTATUS st = encrypt_ ? BCryptEncrypt(key_.key.get(), input, len, &info_, nullptr, 0, out, len, &written, 0)
                                 : BCryptDecrypt(key_.key.get(), input, len, &info_, nullptr, 0, out, len, &written, 0);
    // A tag mismatch is mapped to the shared authentication-failed error rather than a generic
    // NTSTATUS message.
    if (st == win::kStatusAuthTagMismatch) return fail(authFailed());
    if (!BCRYPT_SUCCESS(st)) return fail(win::ntStatusError(encrypt_ ? "BCryptEncrypt" : "BCryptDecrypt", st));
    // GCM output is as long as its input, so any other count is reported as an error.
    if (written != len) return fail(Error(encrypt_ ? "BCryptEncrypt: short output" : "BCryptDecrypt: short output"));
    return ok();
  }

  AesKeyObject key_;
  GcmNonce nonce_;
  bool encrypt_;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info_;
  GcmTag tag_{};
  std::array<uint8_t, 16> mac_{};
  std::array<uint8_t, 16> pending_{};
  size_t pendingLen_ = 0;
  uint64_t total_ = 0;
};

// GCM composed from BCrypt's AES in ECB mode and GHASH computed here.
class ComposedGcm final : public AesGcm {
 public:
  // key_ keeps the ECB key alive for the block callback held in gcm_, which captures only a raw
  // pointer to it.
  ComposedGcm(std::shared_ptr<AesKeyObject> key, GcmFromEcb gcm, bool encrypt)
      : key_(std::move(key)), gcm_(std::move(gcm)), encrypt_(encrypt) {}

  static Result<std::unique_ptr<AesGcm>> create(const AesKey& key, const GcmNonce& nonce, bool encrypt) {
    auto ecb = openAesKey(key, BCRYPT_CHAIN_MODE_ECB);
    if (!ecb) return fail(ecb.error());
    auto shared = std::make_shared<AesKeyObject>(std::move(*ecb));
    // The callback GcmFromEcb uses for raw AES block encryption; ECB needs no IV or padding info,
    // so both are passed as null.
    GcmFromEcb::BlockEncrypt blocks = [k = shared.get()](std::span<const uint8_t> in, std::span<uint8_t> out) -> Status {
      ULONG written = 0;
      const NTSTATUS st = BCryptEncrypt(k->key.get(), const_cast<PUCHAR>(in.data()), static_cast<ULONG>(in.size()),
                                        nullptr, nullptr, 0, out.data(), static_cast<ULONG>(out.size()), &written, 0);
      if (!BCRYPT_SUCCESS(st)) return fail(win::ntStatusError("BCryptEncrypt", st));
      return ok();
    };
    auto gcm = GcmFromEcb::create(std::move(blocks), nonce, encrypt);
    if (!gcm) return fail(gcm.error());
    return std::unique_ptr<AesGcm>(new ComposedGcm(std::move(shared), std::move(*gcm), encrypt));
  }

  Result<size_t> update(std::span<const uint8_t> in, uint8_t* out) override {
    if (auto s = gcm_.update(in, out); !s) return fail(s.error());
    // The output keeps pace with the input, so update() reports in.size() and finish() never
    // writes lagging bytes.
    return in.size();
  }

  Result<size_t> finish(uint8_t*, GcmTag& tag) override {
    auto t = gcm_.tag();
    if (!t) return fail(t.error());
    if (encrypt_) {
      tag = *t;
      return size_t{0};
    }
    // Compared in constant time.
    uint8_t diff = 0;
    // Every byte is compared even after a difference is found, so the time taken does not depend
    // on where the tags differ.
    for (size_t i = 0; i < tag.size(); ++i) diff |= static_cast<uint8_t>(tag[i] ^ (*t)[i]);
    if (diff != 0) return fail(authFailed());
    return size_t{0};
  }

 private:
  std::shared_ptr<AesKeyObject> key_;
  GcmFromEcb gcm_;
  bool encrypt_;
};

Result<std::unique_ptr<AesGcm>> makeChained(const AesKey& key, const GcmNonce& nonce, bool encrypt) {
  auto k = openAesKey(key, BCRYPT_CHAIN_MODE_GCM);
  if (!k) return fail(k.error());
  return std::unique_ptr<AesGcm>(new ChainedGcm(std::move(*k), nonce, encrypt));
}

// Whether the provider chains GCM calls correctly: a message fed in two calls must give
// the standard result (all-zero key and nonce, 64 zero bytes). Some providers accept the
// flag but restart the counter on every call; with those, files are encrypted through
// ComposedGcm instead.
bool providerChainsGcm() {
  static constexpr uint8_t kExpectedTail[16] = {0xc9, 0x4d, 0xa2, 0x19, 0x11, 0x8e, 0x29, 0x7d,
                                                0x7b, 0x7e, 0xbc, 0xbc, 0xc9, 0xc3, 0x88, 0xf2};
  static constexpr uint8_t kExpectedTag[16] = {0xa2, 0x5c, 0x52, 0x4b, 0x06, 0x90, 0x89, 0xf1,
                                               0x67, 0x44, 0x45, 0xd6, 0x4e, 0x18, 0xc4, 0xf5};
  const AesKey key{};
  const GcmNonce nonce{};
  std::array<uint8_t, 64> zeros{};
  std::array<uint8_t, 64 + 16> out{};
  auto enc = makeChained(key, nonce, true);
  if (!enc) return false;
  size_t n = 0;
  // Two 32-byte updates make BCrypt chain across calls; a provider that mishandles chaining gives
  // a different tail or tag.
  for (size_t at = 0; at < zeros.size(); at += 32) {
    auto m = (*enc)->update(std::span(zeros.data() + at, 32), out.data() + n);
    if (!m) return false;
    n += *m;
  }
  GcmTag tag{};
  auto m = (*enc)->finish(out.data() + n, tag);
  if (!m) return false;
  n += *m;
  // The whole output must be 64 bytes, its last 16 bytes (offset 48) must match kExpectedTail, and
  // the tag must match kExpectedTag.
  if (n != 64 || std::memcmp(out.data() + 48, kExpectedTail, 16) != 0 || std::memcmp(tag.data(), kExpectedTag, 16) != 0)
    return false;

  // The same message is then decrypted in two pieces, checked against the tag just produced, and
  // must come back as 64 zero bytes.
  auto dec = makeChained(key, nonce, false);
  if (!dec) return false;
  std::array<uint8_t, 64 + 16> plain{};
  n = 0;
  for (size_t at = 0; at < 64; at += 32) {
    auto r = (*dec)->update(std::span(out.data() + at, 32), plain.data() + n);
    if (!r) return false;
    n += *r;
  }
  auto r = (*dec)->finish(plain.data() + n, tag);
  return r && n + *r == 64 && std::all_of(plain.begin(), plain.begin() + 64, [](uint8_t b) { return b == 0; });
}

bool useChained() {
  // Computed once, on first use; every later call in the process gets the same answer. Any failure
  // during the check counts as no chaining.
  static const bool chained = providerChainsGcm();
  return chained;
}

Result<std::unique_ptr<AesGcm>> makeGcm(const AesKey& key, const GcmNonce& nonce, bool encrypt) {
  if (useChained()) return makeChained(key, nonce, encrypt);
  return ComposedGcm::create(key, nonce, encrypt);
}

}  // namespace

Result<std::unique_ptr<AesGcm>> AesGcm::newEncrypter(const AesKey& key, const GcmNonce& nonce) {
  return makeGcm(key, nonce, true);
}

Result<std::unique_ptr<AesGcm>> AesGcm::newDecrypter(const AesKey& key, const GcmNonce& nonce) {
  return makeGcm(key, nonce, false);
}

std::string_view aesGcmImplementation() {
  // Reports the implementation makeGcm selects, and runs the provider check if it has not run yet.
  return useChained() ? "BCrypt chained calls" : "BCrypt AES-ECB with GHASH";
}

}  // namespace corvel::crypto
