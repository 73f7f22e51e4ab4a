/*
 * Implements AesGcm on OpenSSL's EVP cipher API. makeGcm creates an EVP_CIPHER_CTX and initialises
 * it for AES-128-GCM with the key and 12-byte nonce, then hands it to EvpAesGcm, which owns it.
 * Each update() goes through EVP_EncryptUpdate or EVP_DecryptUpdate, and finish() goes through the
 * matching Final call plus the GCM tag control. An encrypter reads the tag after finalising. A
 * decrypter must set the expected tag before finalising, and a mismatch is reported as
 * kAuthFailedMessage.
 */
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>

#include "base/format.h"
#include "crypto/openssl_error_linux.h"
#include "crypto/aes_gcm.h"

namespace corvel::crypto {

namespace {


struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

class EvpAesGcm final : public AesGcm {
 public:
  EvpAesGcm(EVP_CIPHER_CTX* ctx, bool encrypt) : ctx_(ctx), encrypt_(encrypt) {}

  Result<size_t> update(std::span<const uint8_t> in, uint8_t* out) override {
    // total_ already includes this piece when it is checked, and it never shrinks, so once the
    // bound is passed every later call fails too.
    total_ += in.size();
    if (total_ > kGcmMaxPlainBytes) return fail("AES-GCM: message longer than 64 GiB");
    size_t consumed = 0, produced = 0;
    // EVP counts in int: feed at most 1 GiB per call.
    while (consumed < in.size()) {
      // A 3 GiB span, for example, becomes three EVP calls of 1 GiB each, and the output pointer
      // advances by what each call wrote.
      const int n = static_cast<int>(std::min<size_t>(in.size() - consumed, size_t{1} << 30));
      int written = 0;
      const int rc = encrypt_ ? EVP_EncryptUpdate(ctx_.get(), out + produced, &written, in.data() + consumed, n)
                              : EVP_DecryptUpdate(ctx_.get(), out + produced, &written, in.data() + consumed, n);
      if (rc != 1) return fail(sslError(encrypt_ ? "EVP_EncryptUpdate" : "EVP_DecryptUpdate"));
      consumed += static_cast<size_t>(n);
      produced += static_cast<size_t>(written);
    }
    return produced;
  }

  Result<size_t> finish(uint8_t* out, GcmTag& tag) override {
    int written = 0;
    if (encrypt_) {
      if (EVP_EncryptFinal_ex(ctx_.get(), out, &written) != 1) return fail(sslError("EVP_EncryptFinal_ex"));
      if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
        return fail(sslError("EVP_CIPHER_CTX_ctrl"));
      return static_cast<size_t>(written);
    }
    // The expected tag has to be installed before EVP_DecryptFinal_ex, since that call is where
    // the tag is checked.
    if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
      return fail(sslError("EVP_CIPHER_CTX_ctrl"));
    if (EVP_DecryptFinal_ex(ctx_.get(), out, &written) != 1) {
      // Drops OpenSSL's queued errors for the failed check, so a later sslError() does not report
      // them.
      ERR_clear_error();
      return fail(std::string(kAuthFailedMessage));
    }
    return static_cast<size_t>(written);
  }

 private:
  // Frees the context through CtxFree when the object is destroyed.
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
  bool encrypt_;
  uint64_t total_ = 0;
};

Result<std::unique_ptr<AesGcm>> makeGcm(const AesKey& key, const GcmNonce& nonce, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(sslError("EVP_CIPHER_CTX_new"));
  const int enc = encrypt ? 1 : 0;
  // The standard 12-byte nonce is GCM's default IV length.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data(), enc) != 1)
    return fail(sslError("EVP_CipherInit_ex"));
  // ctx.release() passes ownership to EvpAesGcm; every earlier return frees the context through
  // CtxFree.
  return std::unique_ptr<AesGcm>(new EvpAesGcm(ctx.release(), encrypt));
}

}  // namespace

Result<std::unique_ptr<AesGcm>> AesGcm::newEncrypter(const AesKey& key, const GcmNonce& nonce) {
  return makeGcm(key, nonce, true);
}

Result<std::unique_ptr<AesGcm>> AesGcm::newDecrypter(const AesKey& key, const GcmNonce& nonce) {
  return makeGcm(key, nonce, false);
}

std::string_view aesGcmImplementation() { return "OpenSSL EVP"; }

}  // namespace corvel::crypto
