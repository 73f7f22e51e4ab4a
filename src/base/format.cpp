#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace corvel {

int32_t decodeUtf8(std::string_view s, size_t i, size_t& len) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c0 < 0x80) return c0;
  int need;
  uint32_t cp;
  uint32_t min;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, cp = c0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -1;
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = static_cast<size_t>(need) + 1;
  return static_cast<int32_t>(cp);
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (decodeUtf8(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string toLowerAscii(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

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
    if (cp < 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += len;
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
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
    const size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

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
    if (c != '%' || i + 1 >= fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[i + 1];
    size_t skip = 1;
    bool roundWhole = false;
    if (verb == '.' && fmt.substr(i + 1, 3) == ".0f") {
      roundWhole = true;
      verb = 'f';
      skip = 3;
    }
    if (verb == '%') {
      out += '%';
      i += 1;
      continue;
    }
    if (verb != 's' && verb != 'd' && verb != 'q' && verb != 'v' && !roundWhole) {
      out += c;
      continue;
    }
    i += skip;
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
        if (a.kind() == Arg::Kind::kFloat)
          out += std::to_string(static_cast<long long>(a.asFloat()));
        else
          out += plain(a);
        break;
      case 'f': {
        double v = a.kind() == Arg::Kind::kFloat  ? a.asFloat()
                   : a.kind() == Arg::Kind::kInt  ? static_cast<double>(a.asInt())
                   : a.kind() == Arg::Kind::kUint ? static_cast<double>(a.asUint())
                                                          : 0.0;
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
