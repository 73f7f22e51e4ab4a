// UUID, timestamps, text formatting, UTF-8 cuts and Base64.
#include <gtest/gtest.h>

#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "base/uuid.h"

namespace corvel {
namespace {

// Inputs are accepted in either letter case, with or without hyphens, between two bracket
// characters, or behind a urn:uuid: prefix in any case. The length is checked before the format,
// so the empty input and the 8-character input report their lengths.
TEST(Uuid, AcceptedFormsAndErrors) {
  const std::string canonical = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  struct Case {
    std::string in;
    std::string result;  // canonical text, or the error
  } cases[] = {
      {"6f9619ff-8b86-d011-b42d-00c04fc964ff", canonical},
      {"6F9619FF-8B86-D011-B42D-00C04FC964FF", canonical},
      {"6f9619ff8b86d011b42d00c04fc964ff", canonical},
      {"{6f9619ff-8b86-d011-b42d-00c04fc964ff}", canonical},
      {"(6f9619ff-8b86-d011-b42d-00c04fc964ff)", canonical},  // brackets are not checked
      {"urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff", canonical},
      {"URN:UUID:6f9619ff-8b86-d011-b42d-00c04fc964ff", canonical},
      {"", "invalid UUID length: 0"},
      {"6f9619ff", "invalid UUID length: 8"},
      {"urx:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff", "invalid urn prefix: \"urx:uuid:\""},
      {"6f9619ff-8b86-d011-b42d-00c04fc964fg", "invalid UUID format"},
      {"6f9619ff+8b86-d011-b42d-00c04fc964ff", "invalid UUID format"},
      {"6f9619ff8b86d011b42d00c04fc964fz", "invalid UUID format"},
  };
  for (const auto& c : cases) {
    auto r = Uuid::parse(c.in);
    // One comparison covers both outcomes: the parsed value's text on success, the error message
    // on failure.
    EXPECT_EQ(r ? r->toString() : r.error().message(), c.result) << c.in;
  }
  // A default-constructed Uuid is all zeros.
  EXPECT_EQ(Uuid().toString(), "00000000-0000-0000-0000-000000000000");
}

// The output keeps the input's offset and its fraction digits as written. An all-zero fraction is
// dropped, and a +00:00 offset prints as Z.
TEST(Timestamp, FormatsAndParses) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2021-06-01T08:30:15.12-04:00", "2021-06-01T08:30:15.12-04:00"},
      {"2021-06-01T06:12:40Z", "2021-06-01T06:12:40Z"},
      {"2021-06-01T06:12:40.000000000Z", "2021-06-01T06:12:40Z"},
      {"2021-06-01T08:13:02.1234567+02:00", "2021-06-01T08:13:02.1234567+02:00"},
      {"2021-06-01T08:13:02.123456789+05:30", "2021-06-01T08:13:02.123456789+05:30"},
      {"2021-06-01T08:13:02+00:00", "2021-06-01T08:13:02Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto t = Timestamp::parse(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(t->toString(), c.out);
  }
  // The year-one UTC instant is the zero value, and zero() prints as that same instant.
  EXPECT_TRUE(Timestamp::parse("0001-01-01T00:00:00Z")->isZero());
  EXPECT_EQ(Timestamp::zero().toString(), "0001-01-01T00:00:00Z");
  // These are rejected: a date only, month 13, February 29 in a non-leap year, no offset, a dot
  // with no digits, trailing text, and a space instead of T.
  for (const char* bad : {"2021-06-01", "2021-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2021-06-01T08:30:15",
                          "2021-06-01T08:30:15.Z", "2021-06-01T08:30:15Zx", "2021-06-01 08:30:15Z"})
    EXPECT_FALSE(Timestamp::parse(bad)) << bad;
}

// Two timestamps for the same instant with different offsets are unequal; converting with utc()
// makes them equal.
TEST(Timestamp, EqualityIsSameInstantAndSameOffset) {
  auto utc = *Timestamp::parse("2021-06-01T06:00:00Z");
  auto plus2 = *Timestamp::parse("2021-06-01T08:00:00+02:00");
  EXPECT_EQ(utc.unixSeconds(), plus2.unixSeconds());
  EXPECT_NE(utc, plus2);
  EXPECT_EQ(plus2.utc(), utc);
  // fromUnix gives a UTC timestamp, so it prints with Z.
  EXPECT_EQ(Timestamp::fromUnix(1622527200).toString(), "2021-06-01T06:00:00Z");
}

// format takes printf-like verbs: %d, %s, %q for escaped quoting, %v for any value including an
// Error, and %% for a literal percent.
TEST(Format, Verbs) {
  EXPECT_EQ(format("invalid UUID length: %d", 5), "invalid UUID length: 5");
  EXPECT_EQ(format("invalid urn prefix: %q", std::string("a\"b\n\x01")), R"(invalid urn prefix: "a\"b\n\x01")");
  EXPECT_EQ(format("Failed to %s %v: %v", "start", "Ternyx Corvel", Error("boom")),
            "Failed to start Ternyx Corvel: boom");
  // 49.6 printed with zero decimals rounds to 50.
  EXPECT_EQ(format("%.0f%% done", 49.6), "50% done");
  EXPECT_EQ(format("%v and %v", 0.1, true), "0.1 and true");
  // A verb with no argument left prints a %!s(MISSING) marker rather than failing.
  EXPECT_EQ(format("%s %s", "one"), "one %!s(MISSING)");
  // quote keeps valid UTF-8 as it is and escapes the stray 0xff byte as \xff.
  EXPECT_EQ(quote("caf\xc3\xa9\xff"), "\"caf\xc3\xa9\\xff\"");
}

// truncateUtf8 shortens the string in place to at most max bytes, backing up to the start of any
// multi-byte character it would split.
TEST(Text, TruncateUtf8CutsBetweenCharacters) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  const std::string euro = "\xe2\x82\xac";       // 3 bytes
  const std::string clef = "\xf0\x9d\x84\x9e";  // 4 bytes
  // Example: "ab" plus the 3-byte euro sign, cut at 4, lands inside the euro sign, so the result
  // backs up to 2 bytes. Two 4-byte characters cut at 7 keep just one.
  const Case cases[] = {
      {"short", 10, "short"},
      {"exactly", 7, "exactly"},
      {"abcdef", 3, "abc"},
      {"ab" + euro, 4, "ab"},              // the euro sign would be cut after two of its bytes
      {"ab" + euro, 3, "ab"},
      {"ab" + euro + "c", 5, "ab" + euro},
      {clef + clef, 7, clef},
      {clef, 1, ""},
      {"caf\xc3\xa9", 4, "caf"},
      {"a\x80\x80\x80\x80\x80", 3, "a\x80\x80"},  // no UTF-8 there: cut where asked
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    truncateUtf8(s, c.max);
    EXPECT_EQ(s, c.out) << quote(c.in) << " at " << c.max;
  }
}

// Standard alphabet with = padding: one input byte gives two = signs, two bytes give one, and
// three bytes give none. The bytes 0xfb 0xff produce + and /.
TEST(Base64, StandardAlphabetWithPadding) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  EXPECT_EQ(base64Encode("\xfb\xff"), "+/8=");
}

TEST(Base64, DecodesWhatItEncodesAndRefusesTheRest) {
  // The round trips include an embedded NUL, high bytes, and 300 bytes, which span many
  // 4-character groups.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("v\xff/\x80\x00z", 7),
                                                       std::string(300, '\xfe')})
    EXPECT_EQ(base64Decode(base64Encode(s)), s);
  // These are refused: too little or too much padding, nonzero leftover bits (Zh==, Zm9=), padding
  // in the middle or at the start, a space, and a character outside the alphabet.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9=", "Zg==Zg==", "Zm 8", "Zm8*", "=Zm8"})
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace corvel
