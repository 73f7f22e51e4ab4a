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

// One argument of a message format or one value of a log record: a text, an integer, a
// number, a boolean, an error (its message), encoded JSON or nothing.
class Arg {
 public:
  enum class Kind { kNull, kText, kInt, kUint, kFloat, kBool, kError, kJson };

  Arg() = default;
  static Arg text(std::string s) { return Arg(Kind::kText, std::move(s)); }
  static Arg error(const Error& e) { return Arg(Kind::kError, e.message()); }
  static Arg json(std::string encoded) { return Arg(Kind::kJson, std::move(encoded)); }
  static Arg integer(int64_t v) {
    Arg a(Kind::kInt, {});
    a.i_ = v;
    return a;
  }
  static Arg uinteger(uint64_t v) {
    Arg a(Kind::kUint, {});
    a.u_ = v;
    return a;
  }
  static Arg number(double v) {
    Arg a(Kind::kFloat, {});
    a.f_ = v;
    return a;
  }
  static Arg boolean(bool v) {
    Arg a(Kind::kBool, {});
    a.b_ = v;
    return a;
  }

  Kind kind() const { return kind_; }
  // Text, error message or encoded JSON.
  const std::string& str() const { return s_; }
  int64_t asInt() const { return i_; }
  uint64_t asUint() const { return u_; }
  double asFloat() const { return f_; }
  bool asBool() const { return b_; }

 private:
  Arg(Kind k, std::string s) : kind_(k), s_(std::move(s)) {}
  Kind kind_ = Kind::kNull;
  std::string s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
};

inline Arg toArg(std::string_view s) { return Arg::text(std::string(s)); }
inline Arg toArg(const std::string& s) { return Arg::text(s); }
inline Arg toArg(const char* s) { return Arg::text(s ? s : ""); }
inline Arg toArg(const Error& e) { return Arg::error(e); }
inline Arg toArg(bool v) { return Arg::boolean(v); }
template <std::signed_integral T>
Arg toArg(T v) {
  return Arg::integer(v);
}
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
Arg toArg(T v) {
  return Arg::uinteger(v);
}
template <std::floating_point T>
Arg toArg(T v) {
  return Arg::number(static_cast<double>(v));
}
// Timestamps, UUIDs and the like: their text form.
template <class T>
  requires requires(const T& t) {
    { t.toString() } -> std::convertible_to<std::string>;
  }
Arg toArg(const T& v) {
  return Arg::text(v.toString());
}

std::string formatArgs(std::string_view fmt, const Arg* args, size_t count);

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return formatArgs(fmt, nullptr, 0);
  } else {
    const Arg list[] = {toArg(args)...};
    return formatArgs(fmt, list, sizeof...(Args));
  }
}

// The text in double quotes with backslash escapes: control characters as \n, \t, \x01
// and the like, invalid UTF-8 bytes as \xff, other printable characters unchanged.
std::string quote(std::string_view s);

// Shortest decimal text that reads back as exactly the same double ("5", "0.1", "1e-07"
// forms as JSON numbers are written). NaN and infinities give "NaN", "+Inf", "-Inf".
std::string formatFloat(double v);

}  // namespace corvel
