// Text formatting with the agent's fixed message formats.
//
//   %s    a text (or any value's plain text form)
//   %d    a decimal integer
//   %q    a text in double quotes with backslash escapes
//   %v    a value in its plain text form (an error as its message)
//   %.0f  a number rounded to a whole number
//   %%    a percent sign
//
// Arguments are texts, integers, floating-point numbers, booleans, Errors, or any type
// with a member `std::string toString() const`. A verb without an argument renders as
// "%!v(MISSING)"; surplus arguments are ignored. Formatting never throws.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"

namespace corvel {

struct FormatArg {
  enum class Kind { kText, kSigned, kUnsigned, kFloat, kBool } kind = Kind::kText;
  std::string text;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
};

inline FormatArg textArg(std::string s) {
  FormatArg a;
  a.text = std::move(s);
  return a;
}
inline FormatArg toFormatArg(std::string_view s) { return textArg(std::string(s)); }
inline FormatArg toFormatArg(const std::string& s) { return textArg(s); }
inline FormatArg toFormatArg(const char* s) { return textArg(s ? s : ""); }
inline FormatArg toFormatArg(const Error& e) { return textArg(e.message()); }
inline FormatArg toFormatArg(bool v) {
  FormatArg a;
  a.kind = FormatArg::Kind::kBool;
  a.b = v;
  return a;
}
template <std::signed_integral T>
FormatArg toFormatArg(T v) {
  FormatArg a;
  a.kind = FormatArg::Kind::kSigned;
  a.i = v;
  return a;
}
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
FormatArg toFormatArg(T v) {
  FormatArg a;
  a.kind = FormatArg::Kind::kUnsigned;
  a.u = v;
  return a;
}
template <std::floating_point T>
FormatArg toFormatArg(T v) {
  FormatArg a;
  a.kind = FormatArg::Kind::kFloat;
  a.f = static_cast<double>(v);
  return a;
}
template <class T>
  requires requires(const T& t) {
    { t.toString() } -> std::convertible_to<std::string>;
  }
FormatArg toFormatArg(const T& v) {
  return textArg(v.toString());
}

std::string formatArgs(std::string_view fmt, const FormatArg* args, size_t count);

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return formatArgs(fmt, nullptr, 0);
  } else {
    const FormatArg list[] = {toFormatArg(args)...};
    return formatArgs(fmt, list, sizeof...(Args));
  }
}

// The text in double quotes with backslash escapes: control characters as \n, \t, \x01
// and the like, invalid UTF-8 bytes as \xff, other printable characters unchanged.
std::string quote(std::string_view s);

// Shortest decimal text that reads back as exactly the same double ("5", "0.1", "1e-07"
// forms as JSON numbers are written). NaN and infinities give "NaN", "+Inf", "-Inf".
std::string formatFloat(double v);

// True when `s` is well-formed UTF-8.
bool isValidUtf8(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets `len` to its length,
// or returns -1 with len 1 for an invalid byte.
int32_t decodeUtf8(std::string_view s, size_t i, size_t& len);

// Appends the UTF-8 encoding of a code point.
void appendUtf8(std::string& out, uint32_t cp);

// ASCII-only lower-casing.
std::string toLowerAscii(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);

}  // namespace corvel
