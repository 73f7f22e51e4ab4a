#include "quarantine/cipher.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/format.h"
#include "base/fs/file.h"
#include "core/log.h"
#include "crypto/digest.h"
#include "crypto/random.h"

namespace corvel::quarantine {

namespace {

// Said once per process: the fallback is correct but slower than the provider's own GCM.
void noteCipherImplementation() {
  static const bool once = [] {
    const std::string_view impl = crypto::aesGcmImplementation();
    if (impl == "BCrypt AES-ECB with GHASH") logger.warn("BCrypt does not chain AES-GCM calls; using AES-ECB with GHASH");
    return true;
  }();
  (void)once;
}

}  // namespace

Result<crypto::AesKey> md5Key(std::string_view text) {
  auto md5 = crypto::Digest::create(crypto::DigestAlgorithm::kMd5);
  if (!md5) return fail(md5.error());
  md5->update(text.data(), text.size());
  const crypto::DigestValue d = md5->finish();
  crypto::AesKey key;
  std::copy(d.bytes.begin(), d.bytes.begin() + key.size(), key.begin());
  return key;
}

Error changedWhileQuarantined(const std::filesystem::path& path) {
  return Error(format("file changed while it was quarantined: %s", pathToUtf8(path)));
}

Error tooLargeToSeal(const std::filesystem::path& path, uint64_t size, uint64_t limit) {
  return Error(format("file too large to quarantine: %s: %d bytes, more than the %d bytes one encryption may hold",
                      pathToUtf8(path), size, limit));
}

Status encryptStream(SourceFile& in, TargetFile& out, const crypto::AesKey& key, crypto::Digest* digest,
                     const ChunkHook& onChunk) {
  noteCipherImplementation();
  const uint64_t size = in.facts().identity.size;
  if (size > kMaxSealedPlainBytes) return fail(tooLargeToSeal(in.path(), size, kMaxSealedPlainBytes));
  crypto::GcmNonce nonce;
  if (auto s = crypto::fillRandom(nonce); !s) return s;
  auto gcm = crypto::AesGcm::newEncrypter(key, nonce);
  if (!gcm) return fail(gcm.error());
  if (auto s = out.write(nonce.data(), nonce.size()); !s) return s;

  // Exactly the size seen at the open: a file grown meanwhile (a sparse truncate takes no
  // time) must not fill the quarantine's volume, nor one shrunk pass as complete.
  // The buffers are no larger than the file: a scan quarantines mostly small files, and
  // two fresh megabytes each (zeroed and faulted in) cost more than their encryption.
  // Nor are they zeroed: every byte is read or written before it is used. One thread
  // reads, encrypts and writes: a chunk handed to another core to be written is copied
  // into the file from that core's cache, which costs more than the overlap saves (the
  // disk works meanwhile all the same: the target starts writing back as it fills).
  const size_t chunk = static_cast<size_t>(std::min<uint64_t>(size, kCipherChunkSize));
  auto plain = std::make_unique_for_overwrite<uint8_t[]>(chunk);
  auto sealed = std::make_unique_for_overwrite<uint8_t[]>(chunk + crypto::kGcmTagSize);
  for (uint64_t left = size; left > 0;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk));
    auto n = in.read(plain.get(), want);
    if (!n) return fail(n.error());
    if (*n < want) return fail(changedWhileQuarantined(in.path()));
    if (digest != nullptr) digest->update(plain.get(), *n);
    auto m = (*gcm)->update(std::span(plain.get(), *n), sealed.get());
    if (!m) return fail(m.error());
    if (auto s = out.write(sealed.get(), *m); !s) return s;
    if (onChunk) {
      if (auto s = onChunk(); !s) return s;
    }
    left -= *n;
  }
  uint8_t after = 0;
  auto more = in.read(&after, 1);
  if (!more) return fail(more.error());
  if (*more != 0) return fail(changedWhileQuarantined(in.path()));
  // The lagging bytes (fewer than a block) and the tag.
  std::array<uint8_t, crypto::kGcmTagSize * 2> last{};
  crypto::GcmTag tag;
  auto m = (*gcm)->finish(last.data(), tag);
  if (!m) return fail(m.error());
  std::memcpy(last.data() + *m, tag.data(), tag.size());
  return out.write(last.data(), *m + tag.size());
}

Status decryptStream(SourceFile& in, TargetFile& out, const crypto::AesKey& key, const ChunkHook& onChunk) {
  noteCipherImplementation();
  crypto::GcmNonce nonce;
  auto got = in.read(nonce.data(), nonce.size());
  if (!got) return fail(got.error());
  if (*got < nonce.size()) return fail("encrypted content is shorter than its 12-byte nonce");
  auto gcm = crypto::AesGcm::newDecrypter(key, nonce);
  if (!gcm) return fail(gcm.error());

  // The tag is the last 16 bytes of the file: each step keeps the last 16 bytes seen back
  // until the next read shows whether more follow.
  std::vector<uint8_t> buf(crypto::kGcmTagSize + kCipherChunkSize);
  std::vector<uint8_t> plain(kCipherChunkSize + crypto::kGcmTagSize);
  size_t held = 0;
  for (;;) {
    auto n = in.read(buf.data() + held, kCipherChunkSize);
    if (!n) return fail(n.error());
    const size_t avail = held + *n;
    if (avail > crypto::kGcmTagSize) {
      const size_t body = avail - crypto::kGcmTagSize;
      auto m = (*gcm)->update(std::span(buf.data(), body), plain.data());
      if (!m) return fail(m.error());
      if (auto s = out.write(plain.data(), *m); !s) return s;
      std::memmove(buf.data(), buf.data() + body, crypto::kGcmTagSize);
      held = crypto::kGcmTagSize;
      if (onChunk) {
        if (auto s = onChunk(); !s) return s;
      }
    } else {
      held = avail;
    }
    if (*n < kCipherChunkSize) break;
  }
  if (held < crypto::kGcmTagSize) return fail(std::string(crypto::kAuthFailedMessage));
  crypto::GcmTag tag;
  std::memcpy(tag.data(), buf.data(), crypto::kGcmTagSize);
  auto m = (*gcm)->finish(plain.data(), tag);
  if (!m) return fail(m.error());
  return out.write(plain.data(), *m);
}

namespace {

template <class Transform>
Status transformFile(const std::filesystem::path& from, const std::filesystem::path& to, unsigned perms,
                     Transform transform) {
  auto in = SourceFile::open(from);
  if (!in) return fail(in.error());
  auto out = TargetFile::create(to, perms);
  if (!out) return fail(out.error());
  if (auto s = transform(**in, **out); !s) return s;  // `out` is removed as it goes
  return (*out)->commit();
}

}  // namespace

Status aesEncryptFile(const std::filesystem::path& from, const std::filesystem::path& to, const crypto::AesKey& key,
                      unsigned perms) {
  return transformFile(from, to, perms, [&](SourceFile& in, TargetFile& out) { return encryptStream(in, out, key); });
}

Status aesDecryptFile(const std::filesystem::path& from, const std::filesystem::path& to, const crypto::AesKey& key,
                      unsigned perms) {
  return transformFile(from, to, perms, [&](SourceFile& in, TargetFile& out) { return decryptStream(in, out, key); });
}

}  // namespace corvel::quarantine
