/*
 * Builds the JSON values that the reader and the record codec work on. Each factory sets the kind
 * and fills only that kind's payload, and the queries read it back. A float keeps the literal text
 * it was parsed from, so error messages can quote the number as written.
 */
#include "base/json/value.h"

#include "base/format.h"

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
Value Value::number(double d, std::string literal) {
  Value v;
  v.kind_ = Kind::kFloat;
  v.d_ = d;
  // Without a literal, the text is formatted from d.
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

double Value::asDouble() const {
  switch (kind_) {
    case Kind::kInt: return static_cast<double>(i_);
    case Kind::kUint: return static_cast<double>(u_);
    case Kind::kFloat: return d_;
    // Any non-number reads as 0, so callers such as Codec<double> check isNumber first.
    default: return 0;
  }
}

const Value* Value::find(std::string_view key) const {
  // Searching from the back returns the last of duplicate keys: in {"a":1,"a":2}, find("a") gives
  // 2.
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

}  // namespace corvel::json
