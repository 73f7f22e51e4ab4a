/*
 * Turns message arguments into text. formatArgs scans the format once, left to right, and each
 * recognized verb takes the next Arg in order. Depending on the verb, the argument goes to plain,
 * quote or formatFloat. quote decodes UTF-8 one rune at a time and escapes what isPrintableRune
 * rejects, and formatFloat chooses fixed or scientific notation by magnitude.
 */
#include "base/format.h"
#include "base/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace corvel {

namespace {

bool isPrintableRune(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;  // C1 controls
  if (cp == 0xAD) return false;                // soft hyphen
  if (cp == 0x2028 || cp == 0x2029) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;  // zero-width and direction marks
  return true;
}

void appendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  char buf[16];
  // "%0*x" pads to `digits` lowercase hex digits, so v=0x1F with digits=4 gives "001f". Sixteen
  // bytes hold the widest case of 8 digits plus NUL.
  std::snprintf(buf, sizeof buf, "%0*x", digits, v);
  out += prefix;
  out += buf;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const int32_t cp = decodeUtf8(s, i, len);
    // An undecodable byte is escaped alone as \xNN and the scan moves on by one byte, so the bytes
    // after it are decoded afresh.
    if (cp < 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += len;
    // Named escapes win before the printable test; any other control character falls through to
    // the hex forms below.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    const auto u = static_cast<uint32_t>(cp);
    if (isPrintableRune(u)) {
      appendUtf8(out, u);
    } else if (u < 0x80) {
      appendHex(out, "\\x", u, 2);
    } else if (u < 0x10000) {
      appendHex(out, "\\u", u, 4);
    } else {
      appendHex(out, "\\U", u, 8);
    }
  }
  out += '"';
  return out;
}

std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const double a = std::fabs(v);
  std::to_chars_result r;
  // Zero and magnitudes in [1e-6, 1e21) are written in fixed notation, and everything else in
  // scientific. Without a precision, to_chars gives the shortest text that reads back as the same
  // double.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
    const size_t n = s.size();
    // Trace for "1e-07": n=5, s[1]='e', s[2]='-', s[3]='0', so index 3 is erased, giving "1e-7". A
    // three-digit exponent such as "1e-300" fails the 'e' test and is left as it is.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

// The text used for %s, %v and as the fallback of %q and %d.
std::string plain(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::kNull: return "<nil>";
    case Arg::Kind::kText:
    case Arg::Kind::kError:
    case Arg::Kind::kJson: return a.str();
    case Arg::Kind::kInt: return std::to_string(a.asInt());
    case Arg::Kind::kUint: return std::to_string(a.asUint());
    case Arg::Kind::kFloat: return formatFloat(a.asFloat());
    case Arg::Kind::kBool: return a.asBool() ? "true" : "false";
  }
  return {};
}

}  // namespace

std::string formatArgs(std::string_view fmt, const Arg* args, size_t count) {
  std::string out;
  out.reserve(fmt.size() + 16 * count);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    // A '%' that ends the format has no verb after it and is copied literally.
    if (c != '%' || i + 1 >= fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[i + 1];
    size_t skip = 1;
    bool roundWhole = false;
    // Only ".0f" itself is recognized. A format like "%.2f" keeps verb '.', fails the test below
    // and is copied character by character.
    if (verb == '.' && fmt.substr(i + 1, 3) == ".0f") {
      roundWhole = true;
      verb = 'f';
      skip = 3;
    }
    // "%%" yields one '%' and consumes no argument.
    if (verb == '%') {
      out += '%';
      i += 1;
      continue;
    }
    // An unknown verb copies only the '%'. The next iteration copies the verb character, so "%x"
    // comes out unchanged.
    if (verb != 's' && verb != 'd' && verb != 'q' && verb != 'v' && !roundWhole) {
      out += c;
      continue;
    }
    i += skip;
    // Running out of arguments does not stop formatting: format("%d, %d", 1) gives "1,
    // %!d(MISSING)".
    if (next >= count) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    switch (verb) {
      case 'q': out += quote(plain(a)); break;
      case 'd':
        // A float under %d is truncated toward zero by the cast: 2.9 gives "2" and -2.9 gives
        // "-2".
        if (a.kind() == Arg::Kind::kFloat)
          out += std::to_string(static_cast<long long>(a.asFloat()));
        else
          out += plain(a);
        break;
      case 'f': {
        // An argument under %.0f that is not a number counts as 0.0, so it prints "0".
        double v = a.kind() == Arg::Kind::kFloat  ? a.asFloat()
                   : a.kind() == Arg::Kind::kInt  ? static_cast<double>(a.asInt())
                   : a.kind() == Arg::Kind::kUint ? static_cast<double>(a.asUint())
                                                          : 0.0;
        // The largest finite double has 309 integer digits in %.0f form, so 400 bytes hold it with
        // its sign and NUL.
        char buf[400];
        std::snprintf(buf, sizeof buf, "%.0f", v);
        out += buf;
        break;
      }
      default: out += plain(a); break;
    }
  }
  return out;
}

}  // namespace corvel
