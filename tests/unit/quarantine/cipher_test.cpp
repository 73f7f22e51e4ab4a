// AES-128-GCM over files: the standard results whatever the pieces the data comes in, the
// fixed layout, and failures that leave nothing behind.
#include "quarantine/cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/fs/file.h"
#include "support/test_util.h"

namespace corvel::quarantine {
namespace {

namespace fs = std::filesystem;

// Reads two hex digits per byte, so "0a1f" gives {0x0a, 0x1f}; a trailing odd digit is ignored,
// and std::stoi throws on a pair that is not hex.
std::vector<uint8_t> unhex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The array is zero-filled past the decoded bytes.
template <size_t N>
std::array<uint8_t, N> unhexArray(std::string_view h) {
  std::array<uint8_t, N> a{};
  const auto v = unhex(h);
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

// Gives the same bytes for the same seed; each 32-bit draw is cut down to one char.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The well-known AES-128 GCM vector (12-byte IV, no additional data).
struct Vector {
  std::string key, nonce, plain, cipher, tag;
};
const Vector kVector{
    "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
    "4d5c2af327cd64a62cf35abd2ba6fab4"};

// Feeds `in` in pieces of the given sizes (the rest in one last piece) and finishes.
std::vector<uint8_t> run(crypto::AesGcm& gcm, const std::vector<uint8_t>& in, const std::vector<size_t>& pieces, crypto::GcmTag& tag,
                         std::optional<Error>* err = nullptr) {
  // out gets 16 spare bytes because update and finish may hold bytes back and emit them later;
  // produced counts what was actually written.
  std::vector<uint8_t> out(in.size() + 16);
  size_t at = 0, produced = 0;
  auto feed = [&](size_t n) {
    auto m = gcm.update(std::span(in.data() + at, n), out.data() + produced);
    EXPECT_TRUE(m) << m.error().message();
    at += n;
    produced += m ? *m : 0;
  };
  // Pieces larger than what remains are clipped, so {15, 1, 17} feeds 15, 1 and 17 bytes, and then
  // the rest in one last call.
  for (size_t p : pieces) feed(std::min(p, in.size() - at));
  // This last call may feed zero bytes, which update must accept.
  feed(in.size() - at);
  auto m = gcm.finish(out.data() + produced, tag);
  // A tag mismatch during decryption shows up here at finish, not in update; the output is then
  // dropped and only the error is passed back.
  if (!m) {
    if (err) *err = m.error();
    return {};
  }
  out.resize(produced + *m);
  return out;
}

TEST(AesGcm, GivesTheStandardResultForAnySplitOfTheInput) {
  const auto key = unhexArray<16>(kVector.key);
  const auto nonce = unhexArray<12>(kVector.nonce);
  const auto plain = unhex(kVector.plain), cipher = unhex(kVector.cipher);
  // {} feeds the whole input in one call, {33, 0, 7} includes an empty piece, and the others start
  // and stop on both sides of 16-byte block edges.
  const std::vector<std::vector<size_t>> splits = {{}, {1}, {15, 1, 17}, {16, 16, 16}, {33, 0, 7}, {64}};
  for (const auto& split : splits) {
    SCOPED_TRACE(::testing::PrintToString(split));
    auto enc = crypto::AesGcm::newEncrypter(key, nonce);
    ASSERT_TRUE(enc) << enc.error().message();
    // The same tag variable carries the encrypter's result into both decrypters, first unchanged
    // and then with one bit flipped.
    crypto::GcmTag tag{};
    EXPECT_EQ(run(**enc, plain, split, tag), cipher);
    EXPECT_EQ(tag, (unhexArray<16>(kVector.tag)));

    auto dec = crypto::AesGcm::newDecrypter(key, nonce);
    ASSERT_TRUE(dec);
    EXPECT_EQ(run(**dec, cipher, split, tag), plain);

    auto bad = crypto::AesGcm::newDecrypter(key, nonce);
    ASSERT_TRUE(bad);
    tag[5] ^= 1;
    std::optional<Error> err;
    run(**bad, cipher, split, tag, &err);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), crypto::kAuthFailedMessage);
  }
}

TEST(Md5Key, IsTheDigestOfTheText) {
  auto k = md5Key("6f9619ff-8b86-d011-b42d-00c04fc964ff");
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, (unhexArray<16>("7d29ed6cbab689a324d1679db788c442")));
}

// Each test works on three paths in a fresh temporary directory; entries() counts what is there,
// so a test can show that no extra file was left behind.
class CipherFileTest : public ::testing::Test {
 protected:
  std::string content(const fs::path& p) {
    auto r = readFile(p);
    return r ? *r : "<unreadable: " + r.error().message() + ">";
  }
  int entries() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) (void)e, ++n;
    return n;
  }

  testing::TempDir dir;
  const fs::path plain = dir / "plain";
  const fs::path sealed = dir / "sealed";
  const fs::path opened = dir / "opened";
  const crypto::AesKey key = unhexArray<16>("009e604a6e419cd6a010ed980eea3d8a");
};

TEST_F(CipherFileTest, RoundTripIsByteIdenticalAndTwentyEightBytesLonger) {
  // Sizes just below, at and just above one kCipherChunkSize, plus two chunks and 17 bytes, as
  // well as the empty and small cases.
  for (size_t n : {size_t{0}, size_t{1}, size_t{16}, kCipherChunkSize - 1, kCipherChunkSize, kCipherChunkSize + 1,
                   2 * kCipherChunkSize + 17}) {
    SCOPED_TRACE(n);
    const std::string data = randomBytes(n, static_cast<unsigned>(n));
    testing::writeText(plain, data);
    ASSERT_TRUE(aesEncryptFile(plain, sealed, key));
    // The overhead is a 12-byte nonce plus a 16-byte tag, so a 1-byte file is sealed into 29
    // bytes.
    EXPECT_EQ(fs::file_size(sealed), n + crypto::kEncryptedOverhead);
    EXPECT_EQ(content(plain), data);
    auto s = aesDecryptFile(sealed, opened, key);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(content(opened), data);
    // Both outputs are removed before the next size, because the functions refuse to write over an
    // existing file.
    fs::remove(sealed);
    fs::remove(opened);
  }
}

TEST_F(CipherFileTest, EveryEncryptionDrawsAFreshNonce) {
  testing::writeText(plain, "same content");
  ASSERT_TRUE(aesEncryptFile(plain, sealed, key));
  ASSERT_TRUE(aesEncryptFile(plain, opened, key));
  const std::string a = content(sealed), b = content(opened);
  // The sealed file starts with its nonce, so its first kGcmNonceSize bytes must differ between
  // the two encryptions.
  EXPECT_NE(a.substr(0, crypto::kGcmNonceSize), b.substr(0, crypto::kGcmNonceSize));
  EXPECT_NE(a, b);
}

TEST_F(CipherFileTest, AlteredContentOrAnotherKeyFailsAuthenticationAndWritesNothing) {
  const std::string data = randomBytes(kCipherChunkSize + 100, 7);
  testing::writeText(plain, data);
  ASSERT_TRUE(aesEncryptFile(plain, sealed, key));
  const std::string good = content(sealed);

  crypto::AesKey other = key;
  // Flips the top bit of the first key byte.
  other[0] ^= 0x80;
  auto s = aesDecryptFile(sealed, opened, other);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), crypto::kAuthFailedMessage);
  EXPECT_FALSE(pathExists(opened));

  // In the nonce, the first and a later chunk of ciphertext, and the tag.
  for (size_t at : {size_t{0}, size_t{12}, kCipherChunkSize + 20, good.size() - 1}) {
    SCOPED_TRACE(at);
    std::string bad = good;
    bad[at] ^= 0x01;
    testing::writeText(sealed, bad);
    auto r = aesDecryptFile(sealed, opened, key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), crypto::kAuthFailedMessage);
    EXPECT_FALSE(pathExists(opened));
    // The sealed input is left exactly as it was written.
    EXPECT_EQ(content(sealed), bad);
  }
  EXPECT_EQ(entries(), 2);  // plain and sealed only
}

TEST_F(CipherFileTest, ContentTooShortForTheLayoutFails) {
  const struct {
    size_t size;
    std::string message;
  } cases[] = {{0, "encrypted content is shorter than its 12-byte nonce"},
               {11, "encrypted content is shorter than its 12-byte nonce"},
               {12, std::string(crypto::kAuthFailedMessage)},
               {27, std::string(crypto::kAuthFailedMessage)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    testing::writeText(sealed, std::string(c.size, 'x'));
    auto s = aesDecryptFile(sealed, opened, key);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_FALSE(pathExists(opened));
  }
}

// An existing target keeps its content and the call fails with kAlreadyExists; a missing source
// fails with a not-found error that names the path, and no target is created.
TEST_F(CipherFileTest, NeverWritesOverAnExistingFileOrFromAMissingOne) {
  testing::writeText(plain, "plain");
  testing::writeText(sealed, "someone else's");
  auto s = aesEncryptFile(plain, sealed, key);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::kAlreadyExists);
  EXPECT_EQ(content(sealed), "someone else's");

  auto m = aesEncryptFile(dir / "missing", opened, key);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().isNotFound()) << m.error().message();
  EXPECT_NE(m.error().message().find("missing"), std::string::npos);
  EXPECT_FALSE(pathExists(opened));
}

}  // namespace
}  // namespace corvel::quarantine

namespace corvel::quarantine {
namespace {

// A source that reports one size at its open and holds another number of bytes by the time
// it is read, as a file grown or shrunk meanwhile does.
class ResizedSource final : public SourceFile {
 public:
  // Only reportedSize matters to these tests: it is the size the encryption takes as the one seen
  // at the open, while content_ holds what reads actually return.
  ResizedSource(std::string content, uint64_t reportedSize)
      : SourceFile("/docs/resized.bin", FileFacts{FileIdentity{1, 2, reportedSize, 3, 4}, 1}),
        content_(std::move(content)) {}
  // Serves content_ in order and never past its end, returning 0 once it is used up; reads counts
  // every call.
  Result<size_t> read(uint8_t* buf, size_t size) override {
    ++reads;
    const size_t n = std::min(size, content_.size() - at_);
    std::memcpy(buf, content_.data() + at_, n);
    at_ += n;
    return n;
  }
  Result<bool> onFuse() override { return false; }
  IdentityCopy copyIdentityTo(TargetFile&, AccessCarry) override { return {}; }
  Status remove() override { return ok(); }
  int reads = 0;

 private:
  std::string content_;
  size_t at_ = 0;
};

// Each case pairs the bytes the source really holds with the size reported at the open; any
// difference in either direction must fail with the "file changed" message.
TEST_F(CipherFileTest, EncryptionTakesExactlyTheSizeSeenAtTheOpen) {
  const std::string changed = "file changed while it was quarantined: /docs/resized.bin";
  struct Case {
    size_t actual;
    uint64_t reported;
    std::string err;  // empty: success
  };
  const Case cases[] = {
      {0, 0, ""},
      {100, 100, ""},
      {kCipherChunkSize + 5, kCipherChunkSize + 5, ""},
      {101, 100, changed},                                  // grown by a byte
      {kCipherChunkSize + 1, kCipherChunkSize, changed},     // grown past a chunk
      {99, 100, changed},                                   // shrunk
      {0, 100, changed},                                    // emptied
      {kCipherChunkSize, kCipherChunkSize + 1, changed},     // shrunk within the last chunk
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.actual) + " bytes, " + std::to_string(c.reported) + " reported");
    const std::string data = randomBytes(c.actual, static_cast<unsigned>(c.actual));
    ResizedSource in(data, c.reported);
    auto md5 = crypto::Digest::create(crypto::DigestAlgorithm::kMd5);
    ASSERT_TRUE(md5);
    {
      auto out = TargetFile::create(sealed, 0600);
      ASSERT_TRUE(out) << out.error().message();
      // The MD5 digest is fed the plaintext bytes as they are encrypted, so on success it can be
      // compared with a digest of the whole data.
      auto s = encryptStream(in, **out, key, &*md5);
      if (c.err.empty()) {
        ASSERT_TRUE(s) << s.error().message();
        // commit is called only on success; on failure the TargetFile is destroyed without a
        // commit, and the test expects that to leave no file behind.
        ASSERT_TRUE((*out)->commit());
      } else {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), c.err);
      }
    }
    if (!c.err.empty()) {
      EXPECT_EQ(entries(), 0);  // the partial copy went with its TargetFile
      continue;
    }
    // The digest saw exactly the bytes encrypted, and they decrypt back.
    auto want = crypto::Digest::create(crypto::DigestAlgorithm::kMd5);
    want->update(data.data(), data.size());
    // The digest matches only if it saw exactly the bytes that were encrypted, no more and no
    // fewer.
    EXPECT_EQ(md5->finish().view(), want->finish().view());
    EXPECT_EQ(fs::file_size(sealed), c.actual + crypto::kEncryptedOverhead);
    ASSERT_TRUE(aesDecryptFile(sealed, opened, key));
    EXPECT_EQ(content(opened), data);
    fs::remove(sealed);
    fs::remove(opened);
  }
}

TEST_F(CipherFileTest, AFileAboveWhatOneNonceMayEncryptIsRefusedBeforeAnyRead) {
  // (2^32 − 2) × 16 = 4294967294 × 16 = 68719476704.
  EXPECT_EQ(kMaxSealedPlainBytes, 68719476704u);  // 2^32 - 2 counter blocks of 16 bytes
  // The content is empty but the reported size is one byte over the limit, so the refusal must
  // rest on the reported size alone.
  ResizedSource in("", kMaxSealedPlainBytes + 1);
  {
    auto out = TargetFile::create(sealed, 0600);
    ASSERT_TRUE(out);
    auto s = encryptStream(in, **out, key);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "file too large to quarantine: /docs/resized.bin: 68719476705 bytes, more than the "
                                   "68719476704 bytes one encryption may hold");
  }
  // No read at all, so the size check comes before any byte is taken from the source.
  EXPECT_EQ(in.reads, 0);
  EXPECT_EQ(entries(), 0);
}

}  // namespace
}  // namespace corvel::quarantine
