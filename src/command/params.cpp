/*
 * Decodes the members of a command's params object into record fields, collecting every mismatch
 * as a line of text instead of stopping at the first. findParam picks the member for a field key,
 * and one decodeParam overload per field type checks the JSON kind and either fills the field or
 * records a problem. outcome then turns the collected problems into one sorted error text.
 * checkShape has to run first, because the other functions treat a non-object as having no
 * members. Problems use generic JSON type names and values in plain text made by the helpers here.
 */
#include "command/params.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "base/format.h"
#include "base/text.h"

namespace corvel::command::params_detail {

namespace {

// The decoder works on the value types JSON decodes to generically: every number is a
// 64-bit float, every object a map from text to any value, every array a list of any
// values. Problems name those types.
std::string_view typeOf(const json::Value& v) {
  // Integer, unsigned and float values all report the same name, so problem texts do not depend on
  // how the number was stored.
  switch (v.kind()) {
    case json::Value::Kind::kNull: return "<nil>";
    case json::Value::Kind::kBool: return "bool";
    case json::Value::Kind::kInt:
    case json::Value::Kind::kUint:
    case json::Value::Kind::kFloat: return "float64";
    case json::Value::Kind::kString: return "string";
    case json::Value::Kind::kArray: return "[]interface {}";
    case json::Value::Kind::kObject: return "map[string]interface {}";
  }
  // Reached only for a kind outside the listed enumerators.
  return "<nil>";
}

// The kind alone, as "got %s" of a list problem names it.
std::string_view kindOf(const json::Value& v) {
  // Lists and maps get short kind names, and everything else falls back to the type name, e.g. a
  // string gives "string".
  switch (v.kind()) {
    case json::Value::Kind::kArray: return "slice";
    case json::Value::Kind::kObject: return "map";
    default: return typeOf(v);
  }
}

// A float in its plain text form: the shortest digits that read back exactly, in
// exponent form ("1e+06", "1.5e-05") when the exponent is below -4 or at least 6.
std::string plainFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // With no precision given, scientific to_chars yields the shortest digits that read back to the
  // same double, and the rest of the function reshapes them.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // Falls back to the generic formatter when the conversion reports an error.
  if (ec != std::errc()) return formatFloat(d);
  const std::string_view sci(buf, static_cast<size_t>(end - buf));  // "-4.439e+02"
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp = 0;
  // from_chars rejects a leading '+', so it is skipped, while a '-' is kept and parsed as part of
  // the exponent.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string sign;
  if (!mantissa.empty() && mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  const int nd = static_cast<int>(digits.size());

  std::string out = sign;
  // Exponent form pads the exponent to two digits: 1e+06 gives digits "1" and exp 6, so the output
  // is "1e+06".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exp < 0) {
    // Negative exponent from -4 up: 1e-03 gives "0." + "00" + "1" = "0.001".
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (nd <= exp + 1) {
    // All digits fall before the point: 1.2e+03 gives digits "12", and since nd 2 <= 4 it is
    // padded to "1200".
    out += digits + std::string(static_cast<size_t>(exp + 1 - nd), '0');
  } else {
    // The point falls inside the digits: -4.439e+02 gives sign "-", digits "4439" and exp 2, so
    // "443" + "." + "9" makes "-443.9".
    out += digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
  }
  return out;
}

// Any value in its plain text form: texts unquoted, maps with their keys sorted.
std::string plainText(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNull: return "<nil>";
    case json::Value::Kind::kBool: return v.asBool() ? "true" : "false";
    case json::Value::Kind::kInt:
    case json::Value::Kind::kUint:
    case json::Value::Kind::kFloat: return plainFloat(v.asDouble());
    case json::Value::Kind::kString: return v.text();
    case json::Value::Kind::kArray: {
      std::string out = "[";
      for (size_t i = 0; i < v.items().size(); ++i) {
        // Elements are separated by single spaces, e.g. [1 x].
        if (i) out += ' ';
        out += plainText(v.items()[i]);
      }
      return out + "]";
    }
    case json::Value::Kind::kObject: {
      // std::map orders keys byte-wise, so {"b":"x","a":1} prints as map[a:1 b:x].
      std::map<std::string, const json::Value*> sorted;  // a repeated key: the last wins
      for (const auto& [k, e] : v.members()) sorted[k] = &e;
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + plainText(*e);
      }
      return out + "]";
    }
  }
  return {};
}

// Records the field key, the expected type, the generic JSON type found and the value in plain
// text; the field itself is left untouched.
void unconvertible(std::string_view key, std::string_view expected, const json::Value& v, Problems& problems) {
  problems.push_back(format("'%s' expected type '%s', got unconvertible type '%s', value: '%v'", key, expected,
                            typeOf(v), plainText(v)));
}

}  // namespace

const json::Value* findParam(const json::Value& params, std::string_view key) {
  // A non-object yields null for every key, so decodeParams skips every field.
  if (params.kind() != json::Value::Kind::kObject) return nullptr;
  if (const json::Value* exact = params.find(key)) return exact;
  // With no exact key, the loop keeps overwriting, so the last case-insensitive match wins: for
  // key "path" with both "Path" and "PATH" present, the value of "PATH" is taken.
  const json::Value* folded = nullptr;
  for (const auto& [k, v] : params.members())
    if (equalFoldAscii(k, key)) folded = &v;
  return folded;
}

void decodeParam(const json::Value& v, std::string_view key, std::string& out, Problems& problems) {
  // Only a JSON string is accepted; numbers and booleans are not turned into text.
  if (v.kind() != json::Value::Kind::kString) return unconvertible(key, "string", v, problems);
  out = v.text();
}

void decodeParam(const json::Value& v, std::string_view key, bool& out, Problems& problems) {
  if (v.kind() != json::Value::Kind::kBool) return unconvertible(key, "bool", v, problems);
  out = v.asBool();
}

void decodeParam(const json::Value& v, std::string_view key, int64_t& out, Problems& problems) {
  switch (v.kind()) {
    case json::Value::Kind::kInt: out = v.asInt(); return;
    case json::Value::Kind::kUint:
      // Unsigned values above INT64_MAX are clamped to it rather than wrapped.
      out = v.asUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                ? std::numeric_limits<int64_t>::max()
                : static_cast<int64_t>(v.asUint());
      return;
    case json::Value::Kind::kFloat: {
      // Fractions are cut toward zero before the range check: 3.9 gives 3, -3.9 gives -3, and 1e19
      // gives INT64_MAX.
      const double t = std::trunc(v.asDouble());
      // 2^63 is exactly representable; anything at or beyond it does not fit.
      if (t >= 9223372036854775808.0)
        out = std::numeric_limits<int64_t>::max();
      else if (t < -9223372036854775808.0)
        out = std::numeric_limits<int64_t>::min();
      else
        out = static_cast<int64_t>(t);
      return;
    }
    // decodeParams filters null values out before calling, so this branch covers strings,
    // booleans, arrays and objects.
    default: return unconvertible(key, "int64", v, problems);
  }
}

void decodeParam(const json::Value& v, std::string_view key, std::vector<std::string>& out, Problems& problems) {
  if (v.kind() != json::Value::Kind::kArray) {
    // Any non-array, an object included, is one problem for the whole field.
    problems.push_back(format("'%s': source data must be an array or slice, got %s", key, kindOf(v)));
    return;
  }
  // Elements decode into a separate list, so a failing element leaves the field as it was.
  std::vector<std::string> result(v.items().size());
  // Marks where this field's element problems begin, e.g. under keys such as "mimetypes[1]".
  const size_t before = problems.size();
  for (size_t i = 0; i < v.items().size(); ++i) {
    const json::Value& item = v.items()[i];
    // A null element is no text: taken as "" it would widen a list of MIME types to every
    // unrecognised file.
    if (item.isNull())
      unconvertible(format("%s[%d]", key, i), "string", item, problems);
    else
      decodeParam(item, format("%s[%d]", key, i), result[i], problems);
  }
  // Assigned only when no element added a problem, and then the whole list is replaced, never
  // merged.
  if (problems.size() == before) out = std::move(result);
}

std::optional<TextOutcome> checkShape(const json::Value& params) {
  // Null counts as empty params, so every field keeps its default.
  if (params.isNull() || params.kind() == json::Value::Kind::kObject) return std::nullopt;
  // The empty key stands for the params as a whole; an array, for example, gives "'' expected a
  // map, got 'slice'".
  Error err(format("'' expected a map, got '%s'", kindOf(params)));
  return TextOutcome{format("Error when decoding params, err=%s", err), std::move(err)};
}

TextOutcome outcome(Problems problems) {
  if (problems.empty()) return {};
  // Every line gets the same prefix, so adding it before sorting does not change the order.
  for (auto& p : problems) p = "* " + p;
  std::sort(problems.begin(), problems.end());
  // The count covers all problems, e.g. "2 error(s) decoding:" followed by a blank line and one
  // bullet per line.
  std::string text = format("%d error(s) decoding:\n\n", problems.size());
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i) text += '\n';
    text += problems[i];
  }
  Error err(std::move(text));
  return TextOutcome{format("Error when decoding params, err=%s", err), std::move(err)};
}

}  // namespace corvel::command::params_detail
