// AES-128-GCM encryption of whole files, streamed in chunks so that memory use does not
// grow with the file (OpenSSL EVP on Linux, BCrypt on Windows).
//
// Encrypted layout, with no header, magic number or version, for a plain content of n bytes:
//   offset 0       12 bytes  nonce, fresh from the secure random source for every encryption
//   offset 12      n bytes   ciphertext under the key and the nonce, no additional data
//   offset 12 + n  16 bytes  GCM authentication tag
// so an encrypted file is always exactly 28 bytes longer than its plain form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/fs/guarded_file.h"
#include "base/result.h"
#include "crypto/aes_gcm.h"
#include "crypto/digest.h"

namespace corvel::quarantine {

// Bytes read and transformed per step; memory use is about twice this, whatever the file.
// Small enough that the chunk read, its encryption and the encrypted chunk written all stay
// in the processor's own cache: with 1 MiB chunks each pass went out to memory and back.
inline constexpr size_t kCipherChunkSize = size_t{128} << 10;

// The most one GCM nonce may encrypt: 2^32 - 2 blocks of 16 bytes (2^36 - 32 bytes).
inline constexpr uint64_t kMaxSealedPlainBytes = (uint64_t{1} << 36) - 32;

// "file changed while it was quarantined: <path>": the file had more or fewer bytes than
// it reported when it was opened.
Error changedWhileQuarantined(const std::filesystem::path& path);

// "file too large to quarantine: <path>: <size> bytes, more than the <limit> bytes one
// encryption may hold".
Error tooLargeToSeal(const std::filesystem::path& path, uint64_t size, uint64_t limit);

// The MD5 digest of the text, as a key.
Result<crypto::AesKey> md5Key(std::string_view text);

// Called after each chunk is written, to report progress; a failure it returns stops the
// stream with that failure.
using ChunkHook = std::function<Status()>;

// Reads exactly the bytes `in` reported when it was opened (in.facts().identity.size) and
// writes the encrypted layout to `out` (neither flushed nor closed here); `digest`, when
// given, is fed exactly the bytes encrypted. A file that ends before that size, or has a
// byte after it, fails with changedWhileQuarantined; one above kMaxSealedPlainBytes fails
// with tooLargeToSeal before anything is read or written. Other errors: the reads', the
// writes', the random source's, the cipher's or `onChunk`'s.
Status encryptStream(SourceFile& in, TargetFile& out, const crypto::AesKey& key, crypto::Digest* digest = nullptr,
                     const ChunkHook& onChunk = {});

// Reads the encrypted layout from `in` and writes the plain content to `out`. The plain
// content is written before the tag at the end is checked: `out` holds nothing usable
// unless this succeeds. Content shorter than the nonce fails with "encrypted content is
// shorter than its 12-byte nonce", one shorter than nonce and tag with kAuthFailedMessage.
// `onChunk` as above.
Status decryptStream(SourceFile& in, TargetFile& out, const crypto::AesKey& key, const ChunkHook& onChunk = {});

// File to new file: `to` must not exist; it is flushed to disk when the call succeeds and
// removed when it fails. `from` is never changed. Test and benchmark entry points: the
// agent's quarantine goes through the streams above.
Status aesEncryptFile(const std::filesystem::path& from, const std::filesystem::path& to, const crypto::AesKey& key,
                      unsigned perms = 0600);
Status aesDecryptFile(const std::filesystem::path& from, const std::filesystem::path& to, const crypto::AesKey& key,
                      unsigned perms = 0644);

}  // namespace corvel::quarantine
