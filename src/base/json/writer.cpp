/*
 * Turns values into compact JSON text. Every value call starts with separate(), which keeps one
 * flag per open container on a stack to put a comma before each element but the first; begin calls
 * push a flag and end calls pop it. value() walks a Value tree through these same calls, and keys
 * and strings share appendString with the writer's HTML setting.
 */
#include "base/json/writer.h"

#include "base/format.h"
#include "base/text.h"

namespace corvel::json {

// ---- writing ---------------------------------------------------------------------------

void appendString(std::string& out, std::string_view s, bool escapeHtml) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (escapeHtml && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // From 0x80 on, the bytes are decoded as one UTF-8 sequence; len is how many bytes it spans,
    // so a valid sequence is copied whole.
    size_t len;
    const int32_t cp = decodeUtf8(s, i, len);
    if (cp < 0) {
      // A lone surrogate of a Windows path is one character, replaced once.
      if (decodeSurrogateSequence(s, i) >= 0) len = 3;
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void Writer::separate() {
  // A value right after a key belongs to that key, so no comma is written; key() has already set
  // the container's flag.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // At top level the stack is empty and no comma is written. In "[1,2]" the first integer finds
  // false and sets it, and the second finds true and writes the comma.
  if (!hasElement_.empty()) {
    if (hasElement_.back()) out_ += ',';
    hasElement_.back() = true;
  }
}

void Writer::null() {
  separate();
  out_ += "null";
}
void Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
}
void Writer::integer(int64_t v) {
  separate();
  out_ += std::to_string(v);
}
void Writer::uinteger(uint64_t v) {
  separate();
  out_ += std::to_string(v);
}
void Writer::number(double v) {
  separate();
  // NaN is the only value unequal to itself; for an infinity, v - v is NaN, so it is not 0 either.
  if (v != v || v - v != 0) {  // NaN or infinite
    // Only the first such value is recorded, and writing null keeps the text valid JSON.
    if (!error_) error_ = Error("json: unsupported value: " + formatFloat(v));
    out_ += "null";
    return;
  }
  out_ += formatFloat(v);
}
void Writer::string(std::string_view v) {
  separate();
  appendString(out_, v, html_);
}
void Writer::raw(std::string_view json) {
  separate();
  out_ += json;
}
void Writer::beginObject() {
  separate();
  out_ += '{';
  hasElement_.push_back(false);
}
void Writer::key(std::string_view k) {
  if (!hasElement_.empty()) {
    if (hasElement_.back()) out_ += ',';
    hasElement_.back() = true;
  }
  appendString(out_, k, html_);
  out_ += ':';
  afterKey_ = true;
}
void Writer::endObject() {
  out_ += '}';
  if (!hasElement_.empty()) hasElement_.pop_back();
}
void Writer::beginArray() {
  separate();
  out_ += '[';
  hasElement_.push_back(false);
}
void Writer::endArray() {
  out_ += ']';
  if (!hasElement_.empty()) hasElement_.pop_back();
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: null(); break;
    case Value::Kind::kBool: boolean(v.asBool()); break;
    case Value::Kind::kInt: integer(v.asInt()); break;
    case Value::Kind::kUint: uinteger(v.asUint()); break;
    case Value::Kind::kFloat: number(v.asDouble()); break;
    case Value::Kind::kString: string(v.text()); break;
    case Value::Kind::kArray:
      beginArray();
      for (const auto& e : v.items()) value(e);
      endArray();
      break;
    case Value::Kind::kObject:
      beginObject();
      for (const auto& [k, e] : v.members()) {
        key(k);
        value(e);
      }
      endObject();
      break;
  }
}

}  // namespace corvel::json
