// Compact JSON text, written value by value. "<", ">" and "&" are escaped as \u003c,
// \u003e, \u0026 unless the writer is made for log lines; invalid UTF-8 is written as
// U+FFFD; floats in the shortest form that reads back exactly. NaN and infinities cannot be
// written: they become null and error() says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "base/result.h"

namespace corvel::json {

class Writer {
 public:
  explicit Writer(bool escapeHtml = true) : html_(escapeHtml) {}

  void null();
  void boolean(bool v);
  void integer(int64_t v);
  void uinteger(uint64_t v);
  void number(double v);  // NaN or infinity: writes null and records an error
  void string(std::string_view v);
  void raw(std::string_view json);  // an already encoded value
  void beginObject();
  void key(std::string_view k);
  void endObject();
  void beginArray();
  void endArray();
  void value(const Value& v);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  const std::optional<Error>& error() const { return error_; }

 private:
  void separate();

  std::string out_;
  bool html_;
  std::vector<bool> hasElement_;
  bool afterKey_ = false;
  std::optional<Error> error_;
};

// Appends `s` as a JSON string literal (with the quotes).
void appendString(std::string& out, std::string_view s, bool escapeHtml);

}  // namespace corvel::json
