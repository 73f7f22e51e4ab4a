/*
 * Checks the reflective JSON codec on test records. Each record lists its fields through
 * jsonFields(), which gives a key, a member pointer and optional flags, and json::embed pulls in a
 * base's fields. Decoding matches keys exactly or else ignoring case, and the last occurrence
 * wins. Wrong-typed values are skipped while later keys are still decoded, and the first error is
 * returned. Malformed text stores nothing. Encoding follows field order, omits fields flagged
 * empty, and escapes strings and prints floats in shortest round-trip form.
 */
#include "base/json/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace corvel {
namespace {

// Count defaults to 7, so tests can tell whether decoding touched it.
struct Inner {
  std::string Name;
  int64_t Count = 7;

  bool operator==(const Inner&) const = default;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &Inner::Name), json::field("count", &Inner::Count)};
  }
};

struct Base {
  std::string Host;
  static constexpr auto jsonFields() { return std::tuple{json::field("host", &Base::Host)}; }
};

// Outer starts with non-empty defaults (Ratio 1.5, Tags {"default"}), so a test can tell whether
// null or a missing key changed a field.
struct Outer : Base {
  Uuid ID;
  double Ratio = 1.5;
  bool Flag = false;
  std::vector<std::string> Tags{"default"};
  std::optional<Inner> Ref;
  Inner Nested;
  std::map<std::string, std::string> Names;
  std::string Note;
  std::optional<std::vector<int64_t>> Maybe;
  Timestamp When;

  static constexpr auto jsonFields() {
    // The embedded Base's "host" comes first; encoded output follows this tuple's order.
    return std::tuple{json::embed<Base>(),
                      json::field("id", &Outer::ID),
                      json::field("ratio", &Outer::Ratio),
                      json::field("flag", &Outer::Flag, json::kOmitEmpty),
                      json::field("tags", &Outer::Tags),
                      json::field("ref", &Outer::Ref),
                      json::field("nested", &Outer::Nested),
                      json::field("names", &Outer::Names, json::kOmitEmpty),
                      json::field("note", &Outer::Note, json::kOmitEmpty),
                      json::field("maybe", &Outer::Maybe),
                      json::field("when", &Outer::When)};
  }
};

TEST(JsonDecode, KeysMatchExactlyThenIgnoringCaseAndUnknownKeysAreIgnored) {
  Outer o;
  // "comment" matches no field and is ignored. NESTED and NAME match only when case is ignored.
  ASSERT_TRUE(json::decode(R"({"HOST":"h","Ratio":2,"comment":"x","NESTED":{"NAME":"n"}})", o));
  EXPECT_EQ(o.Host, "h");
  EXPECT_EQ(o.Ratio, 2);
  EXPECT_EQ(o.Nested.Name, "n");
  EXPECT_EQ(o.Nested.Count, 7);  // untouched default
}

TEST(JsonDecode, TheLastOccurrenceOfAKeyWins) {
  Outer o;
  // Both documents end on the winning key. In the second, "Host" is only a case-insensitive match,
  // yet as the last occurrence it overrides the exact "host" keys.
  ASSERT_TRUE(json::decode(R"({"host":"a","HOST":"b","host":"c"})", o));
  EXPECT_EQ(o.Host, "c");
  Outer p;
  ASSERT_TRUE(json::decode(R"({"host":"a","host":"b","Host":"z"})", p));
  EXPECT_EQ(p.Host, "z");
}

TEST(JsonDecode, NullLeavesScalarsAndRecordsButEmptiesListsAndClearsOptionals) {
  Outer o;
  o.Host = "keep";
  o.Ref = Inner{"r", 1};
  o.Maybe = std::vector<int64_t>{1};
  // Null leaves the string, float and nested record as they were, empties the list, clears both
  // optionals, and leaves the timestamp zero.
  ASSERT_TRUE(json::decode(R"({"host":null,"id":null,"ratio":null,"nested":null,"tags":null,"ref":null,"maybe":null,"when":null})", o));
  EXPECT_EQ(o.Host, "keep");
  EXPECT_EQ(o.Ratio, 1.5);
  EXPECT_EQ(o.Nested.Count, 7);
  EXPECT_TRUE(o.Tags.empty());
  EXPECT_FALSE(o.Ref.has_value());
  EXPECT_FALSE(o.Maybe.has_value());
  EXPECT_TRUE(o.When.isZero());
}

TEST(JsonDecode, WholeDocumentNullOrEmptyObjectChangesNothing) {
  // Whitespace around the top-level null is accepted.
  for (const char* doc : {"null", "{}", "  null \n"}) {
    Outer o;
    ASSERT_TRUE(json::decode(doc, o)) << doc;
    EXPECT_EQ(o.Tags, std::vector<std::string>{"default"});
    EXPECT_EQ(o.Ratio, 1.5);
  }
}

TEST(JsonDecode, WrongTypesAreSkippedLaterKeysStillDecodedFirstErrorReturned) {
  struct Case {
    const char* doc;
    const char* error;
  } cases[] = {
      {R"({"nested":{"count":100.0},"host":"after"})",
       "json: cannot unmarshal number 100.0 into field nested.count of type int64"},
      {R"({"nested":{"count":1e2},"host":"after"})",
       "json: cannot unmarshal number 1e2 into field nested.count of type int64"},
      {R"({"nested":{"count":"5"},"host":"after"})",
       "json: cannot unmarshal string into field nested.count of type int64"},
      {R"({"id":5,"host":"after"})", "json: cannot unmarshal number into field id of type UUID"},
      {R"({"id":"nope","host":"after"})", "invalid UUID length: 4"},
      {R"({"tags":"x","host":"after"})", "json: cannot unmarshal string into field tags of type list"},
      {R"({"ratio":"1","flag":1,"host":"after"})", "json: cannot unmarshal string into field ratio of type float64"},
      {R"({"nested":{"count":99999999999999999999},"host":"after"})",
       "json: cannot unmarshal number 99999999999999999999 into field nested.count of type int64"},
  };
  for (const auto& c : cases) {
    Outer o;
    auto s = json::decode(c.doc, o);
    ASSERT_FALSE(s) << c.doc;
    EXPECT_EQ(s.error().message(), c.error) << c.doc;
    // "host" comes after the bad key, so reaching it shows decoding went on past the error.
    EXPECT_EQ(o.Host, "after") << c.doc;
  }
}

TEST(JsonDecode, AWrongTypedListElementIsSkippedAndTheRestKept) {
  Outer o;
  auto s = json::decode(R"({"tags":["a",2,"c"]})", o);
  ASSERT_FALSE(s);
  // The number at index 1 leaves an empty string in its slot, so the list keeps its length and
  // order.
  EXPECT_EQ(o.Tags, (std::vector<std::string>{"a", "", "c"}));
}

TEST(JsonDecode, MalformedJsonStoresNothing) {
  // The \x01 is a separate ordinary literal, because a raw string would not turn it into a control
  // byte. It makes valid JSON followed by an invalid byte.
  for (const char* doc : {R"({"host":"x",)", R"({"host":"x"} trailing)", "", "{'host':1}", R"({"host":"x"})"
                                                                                           "\x01"}) {
    Outer o;
    auto s = json::decode(doc, o);
    ASSERT_FALSE(s) << doc;
    // Host stays empty even when a valid object precedes the fault, so the whole text is checked
    // before any field is stored.
    EXPECT_TRUE(o.Host.empty()) << doc;
  }
}

TEST(JsonDecode, DeepNestingIsRefusedNotACrash) {
  // 100000 nested arrays must give a depth error from parse instead of overflowing the stack.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto v = json::parse(deep);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message().find("exceeded max depth"), std::string::npos);
}

TEST(JsonDecode, FloatsTakeAnyNumberAndMapsMerge) {
  Outer o;
  ASSERT_TRUE(json::decode(R"({"ratio":0.5,"names":{"b":"2","a":"1"},"when":"2021-06-01T08:30:15.12-04:00"})", o));
  EXPECT_EQ(o.Ratio, 0.5);
  EXPECT_EQ(o.Names.size(), 2u);
  EXPECT_EQ(o.When.toString(), "2021-06-01T08:30:15.12-04:00");
  // The integer 3 is accepted into a double field.
  ASSERT_TRUE(json::decode(R"({"ratio":3})", o));
  EXPECT_EQ(o.Ratio, 3);
}

TEST(JsonEncode, FieldOrderOmissionAndEmbedding) {
  Outer o;
  o.Host = "h";
  auto text = json::encode(o);
  ASSERT_TRUE(text);
  // Zero UUID and zero Timestamp encode as fixed strings, and empty optionals as null. Flag
  // (false), names (empty) and note (empty) carry kOmitEmpty and are left out.
  EXPECT_EQ(*text,
            R"({"host":"h","id":"00000000-0000-0000-0000-000000000000","ratio":1.5,"tags":["default"],)"
            R"("ref":null,"nested":{"name":"","count":7},"maybe":null,"when":"0001-01-01T00:00:00Z"})");
  o.Flag = true;
  o.Names = {{"z", "1"}, {"a", "2"}};
  o.Note = "n";
  o.Tags.clear();
  o.Maybe = std::vector<int64_t>{};
  text = json::encode(o);
  ASSERT_TRUE(text);
  // Tags has no kOmitEmpty, so once empty it is written as [] rather than dropped.
  EXPECT_NE(text->find(R"("flag":true,"tags":[],)"), std::string::npos);
  // Map keys come out in key order ("a" before "z"), and an optional holding an empty list writes
  // [].
  EXPECT_NE(text->find(R"("names":{"a":"2","z":"1"},"note":"n","maybe":[])"), std::string::npos);
}

TEST(JsonEncode, StringEscaping) {
  struct Case {
    std::string in;
    bool html;
    std::string out;
  } cases[] = {
      {"a<b>&c", true, R"("a\u003cb\u003e\u0026c")"},
      {"a<b>&c", false, R"("a<b>&c")"},
      {"q\"b\\s/", true, R"("q\"b\\s/")"},
      {"\n\r\t\b\f\x01\x1f", true, R"("\n\r\t\b\f\u0001\u001f")"},
      {"bad\xff\xfe" "end", true, R"("bad\ufffd\ufffdend")"},
      {"\xe2\x80\xa8", true, R"("\u2028")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", true, "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xc0\xaf", true, R"("\ufffd\ufffd")"},  // overlong encoding
      // A Windows path's unpaired surrogate (ED A0..BF xx) is one character; a half
      // sequence is one invalid byte after another.
      {"v\xed\xa0\x80x", true, R"("v\ufffdx")"},
      {"\xed\xbf\xbf\xed\xa0\x80", true, R"("\ufffd\ufffd")"},
      {"\xed\xa0", true, R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::appendString(out, c.in, c.html);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonEncode, FloatsInShortestRoundTripForm) {
  struct Case {
    double v;
    const char* out;
  } cases[] = {{5, "5"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"},
               {1e-7, "1e-7"}, {0.000001, "0.000001"}, {123456789.125, "123456789.125"}, {0, "0"}};
  for (const auto& c : cases) {
    auto text = json::encode(c.v);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.out);
  }
  // NaN and infinity have no JSON form, so encoding fails.
  EXPECT_FALSE(json::encode(std::nan("")));
  EXPECT_FALSE(json::encode(std::numeric_limits<double>::infinity()));
}

TEST(JsonValue, RoundTripKeepsOrderAndNumbers) {
  // The duplicate "b" keys, their order and 18446744073709551615 must all survive parsing and
  // re-encoding byte for byte.
  const std::string doc = R"({"b":1,"a":[true,null,-3,18446744073709551615,2.5,"x"],"b":{"c":{}}})";
  auto v = json::parse(doc);
  ASSERT_TRUE(v);
  auto text = json::encode(*v);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, doc);
  // parseFirst stops after the first complete value and does not treat the second object as
  // trailing garbage.
  auto first = json::parseFirst(R"({"a":1} {"b":2})");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->members().size(), 1u);
}

}  // namespace
}  // namespace corvel
