/*
 * Holds a JSON value tree, a parser that fills it through nlohmann's SAX interface, a streaming
 * writer and the decoder's first-error message. DomBuilder keeps a stack of pointers to the open
 * containers, and each event either adds a value to the top container or becomes the root. Writer
 * records, for each open container, whether an element has been written yet, so it knows where
 * commas go, and uses one more flag to skip the comma after a key. Parse failures come back as
 * Result errors prefixed "invalid JSON: ".
 */
#include "base/json.h"

#include <exception>
#include <nlohmann/json.hpp>

namespace corvel::json {

// ---- Value -----------------------------------------------------------------------------

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}
Value Value::integer(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.i_ = i;
  return v;
}
Value Value::uinteger(uint64_t u) {
  Value v;
  v.kind_ = Kind::kUint;
  v.u_ = u;
  return v;
}
// The literal text is kept so the number can be written back as it was read; an empty literal
// falls back to formatFloat.
Value Value::number(double d, std::string literal) {
  Value v;
  v.kind_ = Kind::kFloat;
  v.d_ = d;
  v.s_ = literal.empty() ? formatFloat(d) : std::move(literal);
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.s_ = std::move(s);
  return v;
}
Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}
Value Value::object(std::vector<std::pair<std::string, Value>> members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

// Kinds that are not numbers give 0, not an error.
double Value::asDouble() const {
  switch (kind_) {
    case Kind::kInt: return static_cast<double>(i_);
    case Kind::kUint: return static_cast<double>(u_);
    case Kind::kFloat: return d_;
    default: return 0;
  }
}

// Searching from the back returns the last of duplicate keys: in {"a":1,"a":2}, find("a") gives 2.
const Value* Value::find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

std::string_view Value::typeName() const {
  switch (kind_) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

// ---- parsing ---------------------------------------------------------------------------

namespace {

// Builds a Value tree from the SAX events of nlohmann's parser: members stay in document
// order and duplicate keys stay, so the decoder sees the document as written.
class DomBuilder {
 public:
  using number_integer_t = int64_t;
  using number_unsigned_t = uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value::boolean(b)); }
  bool number_integer(int64_t i) { return put(Value::integer(i)); }
  bool number_unsigned(uint64_t u) { return put(Value::uinteger(u)); }
  bool number_float(double d, const std::string& literal) { return put(Value::number(d, literal)); }
  bool string(std::string& s) { return put(Value::string(std::move(s))); }
  // Binary values have no JSON text, so a binary event, if one comes, is stored as null.
  bool binary(binary_t&) { return put(Value()); }
  bool start_object(std::size_t) { return open(Value::object()); }
  // The key waits here until the value's event, and put or open pairs it with that value.
  bool key(std::string& k) {
    pendingKey_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }
  // Returning false stops the parse. result() then reports error_ ahead of any other state.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      const auto pos = what.find("] ");
      if (pos != std::string::npos) what.erase(0, pos + 2);
    }
    error_ = "invalid JSON: " + what;
    return false;
  }

  Result<Value> result() {
    if (!error_.empty()) return fail(error_);
    // done_ is set only when a top-level value is complete, so a parse that stopped without an
    // error event still fails.
    if (!done_) return fail("invalid JSON: unexpected end of input");
    return std::move(root_);
  }

 private:
  // Where the next value goes: the top container, or the root.
  bool put(Value v) {
    // With no open container, a scalar is the whole document.
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    Value& top = *stack_.back();
    if (top.kind() == Value::Kind::kArray)
      top.items().push_back(std::move(v));
    else
      top.members().emplace_back(std::move(pendingKey_), std::move(v));
    return true;
  }
  bool open(Value v) {
    // The check runs before the push: with kMaxDepth of N, opening the container at depth N + 1
    // fails.
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      error_ = "invalid JSON: exceeded max depth";
      return false;
    }
    // slot points into the parent's vector. The pointer stays valid because an ancestor's vector
    // only grows after the child open in it has been closed and popped.
    Value* slot;
    if (stack_.empty()) {
      root_ = std::move(v);
      slot = &root_;
    } else {
      Value& top = *stack_.back();
      if (top.kind() == Value::Kind::kArray) {
        top.items().push_back(std::move(v));
        slot = &top.items().back();
      } else {
        top.members().emplace_back(std::move(pendingKey_), std::move(v));
        slot = &top.members().back().second;
      }
    }
    stack_.push_back(slot);
    return true;
  }
  bool close() {
    stack_.pop_back();
    // Closing the outermost container completes the document.
    if (stack_.empty()) done_ = true;
    return true;
  }

  Value root_;
  std::vector<Value*> stack_;
  std::string pendingKey_;
  std::string error_;
  bool done_ = false;
};

// strict (parse) requires the input to hold nothing after the value; parseFirst stops after the
// first value and ignores what follows.
Result<Value> parseWith(std::string_view text, bool strict) {
  DomBuilder b;
  try {
    nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, strict);
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
  return b.result();
}

}  // namespace

Result<Value> parse(std::string_view text) { return parseWith(text, true); }
Result<Value> parseFirst(std::string_view text) { return parseWith(text, false); }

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
    size_t len;
    const int32_t cp = decodeUtf8(s, i, len);
    if (cp < 0) {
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
  // A value that follows a key needs no comma. Otherwise a comma precedes every element but the
  // first of the open container, and a top-level value gets none.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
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
  // NaN is the only value not equal to itself; for an infinity, v - v is NaN and so unequal to 0.
  // Only the first such error is kept, and null keeps the output well formed.
  if (v != v || v - v != 0) {  // NaN or infinite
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
  // The key starts the member, so the comma decision is made here, and afterKey_ then stops
  // separate() from adding another before the value.
  if (!hasElement_.empty()) {
    if (hasElement_.back()) out_ += ',';
    hasElement_.back() = true;
  }
  appendString(out_, k, html_);
  out_ += ':';
  afterKey_ = true;
}
void Writer::endObject() {
  // Closing adds no comma; the container's own comma was placed when it began.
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

// Members are written in their stored order, duplicate keys included, so a parsed tree is written
// back as it was read.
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

// ---- decoder ---------------------------------------------------------------------------

void Decoder::typeError(std::string_view what, std::string_view type) {
  // Only the first error is kept. The path is joined with '.': a path of "a" and "b" gives "field
  // a.b"; an empty path omits the field.
  if (first_) return;
  std::string where;
  for (const auto& p : path_) {
    if (!where.empty()) where += '.';
    where += p;
  }
  if (where.empty())
    first_ = Error(format("json: cannot unmarshal %s into value of type %s", what, type));
  else
    first_ = Error(format("json: cannot unmarshal %s into field %s of type %s", what, where, type));
}

}  // namespace corvel::json
