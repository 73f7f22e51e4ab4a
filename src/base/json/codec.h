// JSON: one reader (a DOM that keeps members in document order and duplicates), one
// writer, and the generic record codec driven by each record's field table.
//
// A record declares its fields once:
//
//   struct ServiceConfig {
//     std::string Host;
//     static constexpr auto jsonFields() {
//       return std::tuple{json::field("host", &ServiceConfig::Host)};
//     }
//   };
//
// `json::embed<Base>()` in a table contributes the base record's fields to the same JSON
// object. Field flags: kOmitEmpty leaves the member out when it is empty ("", 0, false,
// absent, no elements); kNullWhenEmpty writes an empty list or map as null instead of [].
//
// Decoding rules: a key matches a field exactly first, then ignoring ASCII case; unknown keys
// are ignored; a repeated key is decoded again (the last one wins). A text field takes a
// string, a float field any number, an integer field a number without fraction or exponent
// that fits, a UUID or time field a string in its form, a list an array. null leaves a
// field unchanged, except that a list becomes empty and an absent-able (optional) value
// becomes absent. A value of the wrong type is skipped, decoding goes on, and the first
// such error is returned at the end. Malformed JSON is rejected before anything is stored.
//
// Encoding: members in field-table order, compact, "<", ">" and "&" escaped as \u003c,
// \u003e, \u0026 unless the writer is made for log lines, invalid UTF-8 written as U+FFFD,
// floats in the shortest form that reads back exactly. NaN and infinities cannot be
// written: encode() then returns an error. Nothing here throws.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/result.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "base/uuid.h"

namespace corvel::json {

// ---- field tables ----------------------------------------------------------------------

enum FieldFlags : unsigned {
  kNone = 0,
  kOmitEmpty = 1,
  kNullWhenEmpty = 2,
};

template <class C, class M>
struct FieldDef {
  std::string_view key;
  M C::*member;
  unsigned flags;
};

template <class Base>
struct EmbedDef {};

template <class C, class M>
constexpr FieldDef<C, M> field(std::string_view key, M C::*member, unsigned flags = kNone) {
  return {key, member, flags};
}

template <class Base>
constexpr EmbedDef<Base> embed() {
  return {};
}

template <class T>
concept Record = requires { T::jsonFields(); };

namespace detail {

template <class T, class C, class M, class F>
void visitDef(T& obj, const FieldDef<C, M>& d, F& f) {
  f(d.key, d.flags, obj.*(d.member));
}
template <class T, class Base, class F>
void visitDef(T& obj, const EmbedDef<Base>&, F& f);

}  // namespace detail

// Calls f(key, flags, member&) for every field of the record, embedded ones included,
// in table order. `obj` may be const.
template <class T, class F>
void forEachField(T& obj, F&& f) {
  using R = std::remove_const_t<T>;
  std::apply([&](const auto&... defs) { (detail::visitDef(obj, defs, f), ...); }, R::jsonFields());
}

namespace detail {
template <class T, class Base, class F>
void visitDef(T& obj, const EmbedDef<Base>&, F& f) {
  using B = std::conditional_t<std::is_const_v<T>, const Base, Base>;
  forEachField(static_cast<B&>(obj), f);
}
}  // namespace detail

// ---- decoder state ---------------------------------------------------------------------

class Decoder {
 public:
  // Records the first error only.
  void error(Error e) {
    if (!first_) first_ = std::move(e);
  }
  // "json: cannot unmarshal <what> into field <path> of type <type>".
  void typeError(std::string_view what, std::string_view type);
  void push(std::string_view key) { path_.emplace_back(key); }
  void pop() { path_.pop_back(); }
  const std::optional<Error>& firstError() const { return first_; }

 private:
  std::vector<std::string> path_;
  std::optional<Error> first_;
};

// ---- codecs ----------------------------------------------------------------------------

template <class T, class Enable = void>
struct Codec;

template <class T>
void encodeValue(Writer& w, const T& v) {
  Codec<T>::encode(w, v);
}
template <class T>
void decodeInto(const Value& v, T& out, Decoder& d) {
  Codec<T>::decode(v, out, d);
}
template <class T>
bool isEmptyValue(const T& v) {
  return Codec<T>::isEmpty(v);
}

template <>
struct Codec<std::string> {
  static void encode(Writer& w, const std::string& v) { w.string(v); }
  static void decode(const Value& v, std::string& out, Decoder& d) {
    if (v.isNull()) return;
    if (v.kind() != Value::Kind::kString) return d.typeError(v.typeName(), "string");
    out = v.text();
  }
  static bool isEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static void encode(Writer& w, bool v) { w.boolean(v); }
  static void decode(const Value& v, bool& out, Decoder& d) {
    if (v.isNull()) return;
    if (v.kind() != Value::Kind::kBool) return d.typeError(v.typeName(), "bool");
    out = v.asBool();
  }
  static bool isEmpty(bool v) { return !v; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>)
      w.integer(static_cast<int64_t>(v));
    else
      w.uinteger(static_cast<uint64_t>(v));
  }
  static void decode(const Value& v, T& out, Decoder& d) {
    if (v.isNull()) return;
    const char* type = typeName();
    switch (v.kind()) {
      case Value::Kind::kInt:
        if (v.asInt() < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            (v.asInt() > 0 && static_cast<uint64_t>(v.asInt()) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
          return d.typeError("number " + std::to_string(v.asInt()), type);
        out = static_cast<T>(v.asInt());
        return;
      case Value::Kind::kUint:
        if (v.asUint() > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          return d.typeError("number " + std::to_string(v.asUint()), type);
        out = static_cast<T>(v.asUint());
        return;
      case Value::Kind::kFloat:
        return d.typeError("number " + v.text(), type);
      default:
        return d.typeError(v.typeName(), type);
    }
  }
  static bool isEmpty(T v) { return v == 0; }
  static const char* typeName() {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 8) return "int64";
      else if constexpr (sizeof(T) == 4) return "int32";
      else return "int";
    } else {
      if constexpr (sizeof(T) == 8) return "uint64";
      else if constexpr (sizeof(T) == 4) return "uint32";
      else return "uint";
    }
  }
};

template <>
struct Codec<double> {
  static void encode(Writer& w, double v) { w.number(v); }
  static void decode(const Value& v, double& out, Decoder& d) {
    if (v.isNull()) return;
    if (!v.isNumber()) return d.typeError(v.typeName(), "float64");
    out = v.asDouble();
  }
  static bool isEmpty(double v) { return v == 0; }
};

template <>
struct Codec<Uuid> {
  static void encode(Writer& w, const Uuid& v) { w.string(v.toString()); }
  static void decode(const Value& v, Uuid& out, Decoder& d) {
    if (v.isNull()) return;
    if (v.kind() != Value::Kind::kString) return d.typeError(v.typeName(), "UUID");
    auto r = Uuid::parse(v.text());
    if (!r) return d.error(r.error());
    out = *r;
  }
  static bool isEmpty(const Uuid&) { return false; }
};

template <>
struct Codec<Timestamp> {
  static void encode(Writer& w, const Timestamp& v) { w.string(v.toString()); }
  static void decode(const Value& v, Timestamp& out, Decoder& d) {
    if (v.isNull()) return;
    if (v.kind() != Value::Kind::kString) return d.typeError(v.typeName(), "time");
    auto r = Timestamp::parse(v.text());
    if (!r) return d.error(r.error());
    out = *r;
  }
  static bool isEmpty(const Timestamp&) { return false; }
};

// An error inside a record or list is written as an empty object; it is never read back.
template <>
struct Codec<Error> {
  static void encode(Writer& w, const Error&) {
    w.beginObject();
    w.endObject();
  }
  static void decode(const Value&, Error&, Decoder&) {}
  static bool isEmpty(const Error&) { return false; }
};

template <>
struct Codec<Value> {
  static void encode(Writer& w, const Value& v) { w.value(v); }
  static void decode(const Value& v, Value& out, Decoder&) { out = v; }
  static bool isEmpty(const Value& v) { return v.isNull(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static void encode(Writer& w, const std::optional<T>& v) {
    if (!v)
      w.null();
    else
      encodeValue(w, *v);
  }
  static void decode(const Value& v, std::optional<T>& out, Decoder& d) {
    if (v.isNull()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    decodeInto(v, *out, d);
  }
  static bool isEmpty(const std::optional<T>& v) { return !v.has_value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static void encode(Writer& w, const std::vector<T>& v) {
    w.beginArray();
    for (const auto& e : v) encodeValue(w, e);
    w.endArray();
  }
  static void decode(const Value& v, std::vector<T>& out, Decoder& d) {
    if (v.isNull()) {
      out.clear();
      return;
    }
    if (v.kind() != Value::Kind::kArray) return d.typeError(v.typeName(), "list");
    std::vector<T> result;
    result.reserve(v.items().size());
    for (const auto& item : v.items()) {
      T e{};
      decodeInto(item, e, d);
      result.push_back(std::move(e));
    }
    out = std::move(result);
  }
  static bool isEmpty(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static void encode(Writer& w, const std::map<std::string, T>& v) {
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      encodeValue(w, e);
    }
    w.endObject();
  }
  static void decode(const Value& v, std::map<std::string, T>& out, Decoder& d) {
    if (v.isNull()) {
      out.clear();
      return;
    }
    if (v.kind() != Value::Kind::kObject) return d.typeError(v.typeName(), "map");
    for (const auto& [k, item] : v.members()) {
      T e{};
      d.push(k);
      decodeInto(item, e, d);
      d.pop();
      out[k] = std::move(e);
    }
  }
  static bool isEmpty(const std::map<std::string, T>& v) { return v.empty(); }
};

template <Record T>
struct Codec<T> {
  static void encode(Writer& w, const T& v) {
    w.beginObject();
    forEachField(v, [&w](std::string_view key, unsigned flags, const auto& member) {
      if ((flags & kOmitEmpty) && isEmptyValue(member)) return;
      w.key(key);
      if ((flags & kNullWhenEmpty) && isEmptyValue(member))
        w.null();
      else
        encodeValue(w, member);
    });
    w.endObject();
  }
  static void decode(const Value& v, T& out, Decoder& d) {
    if (v.isNull()) return;
    if (v.kind() != Value::Kind::kObject) return d.typeError(v.typeName(), "object");
    for (const auto& [key, item] : v.members()) {
      bool done = false;
      forEachField(out, [&](std::string_view k, unsigned, auto& member) {
        if (done || k != key) return;
        done = true;
        d.push(k);
        decodeInto(item, member, d);
        d.pop();
      });
      if (done) continue;
      forEachField(out, [&](std::string_view k, unsigned, auto& member) {
        if (done || !equalFoldAscii(k, key)) return;
        done = true;
        d.push(k);
        decodeInto(item, member, d);
        d.pop();
      });
    }
  }
  static bool isEmpty(const T&) { return false; }
};

// ---- entry points ----------------------------------------------------------------------

// Compact JSON text of a value. Fails only for NaN or infinite numbers.
template <class T>
Result<std::string> encode(const T& v, bool escapeHtml = true) {
  Writer w(escapeHtml);
  encodeValue(w, v);
  if (w.error()) return fail(*w.error());
  return w.take();
}

// Decodes a parsed value into `target` by the rules above; returns the first error.
template <class T>
Status decodeValue(const Value& v, T& target) {
  Decoder d;
  decodeInto(v, target, d);
  if (d.firstError()) return fail(*d.firstError());
  return ok();
}

// Parses `text` and decodes it into `target`. Malformed text changes nothing.
template <class T>
Status decode(std::string_view text, T& target) {
  auto v = parse(text);
  if (!v) return fail(v.error());
  return decodeValue(*v, target);
}

}  // namespace corvel::json
