// The JSON parser's events as Value pieces, for the readers that place values their own
// way (the whole tree in reader.cpp; a command batch decoded as it is read). A reader
// derives from ValueEvents<itself> and provides, for its base to call:
//   bool put(Value v)   a scalar value has been read;
//   bool open(Value v)  an object or array (v, empty) starts: its members or items follow;
//   bool close()        the innermost open object or array ends.
// The key of the member being read is in pendingKey_. A parse error sets error_ to
// "invalid JSON: <reason>" and stops the parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/result.h"

namespace corvel::json {

template <class Derived>
class ValueEvents {
 public:
  using number_integer_t = int64_t;
  using number_unsigned_t = uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return self().put(Value()); }
  bool boolean(bool b) { return self().put(Value::boolean(b)); }
  bool number_integer(int64_t i) { return self().put(Value::integer(i)); }
  bool number_unsigned(uint64_t u) { return self().put(Value::uinteger(u)); }
  bool number_float(double d, const std::string& literal) { return self().put(Value::number(d, literal)); }
  bool string(std::string& s) { return self().put(Value::string(std::move(s))); }
  bool binary(binary_t&) { return self().put(Value()); }
  bool start_object(std::size_t) { return self().open(Value::object()); }
  bool key(std::string& k) {
    pendingKey_ = std::move(k);
    return true;
  }
  bool end_object() { return self().close(); }
  bool start_array(std::size_t) { return self().open(Value::array()); }
  bool end_array() { return self().close(); }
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

 protected:
  // Whether one more container may open inside `open` open ones; sets the error if not.
  bool depthAllows(std::size_t open) {
    if (open < static_cast<std::size_t>(kMaxDepth)) return true;
    error_ = "invalid JSON: exceeded max depth";
    return false;
  }

  // Adds v to the open object or array `top` (in an object under pendingKey_) and returns
  // where it now is.
  Value* addTo(Value& top, Value v) {
    if (top.kind() == Value::Kind::kArray) {
      top.items().push_back(std::move(v));
      return &top.items().back();
    }
    top.members().emplace_back(std::move(pendingKey_), std::move(v));
    return &top.members().back().second;
  }

  std::string pendingKey_;
  std::string error_;

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

// An iterator over a text that leaves in *readTo how far the parser has read. The parser
// reads one character past a number (and reads it again from its own memory), never past
// a bracket, so at the events of "{", "[", "}" and "]" *readTo is just past that bracket:
// a reader learns from it where an object or array lies in the text.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* at, const char** readTo) : at_(at), readTo_(readTo) {}
  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    *readTo_ = ++at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackingIterator& o) const { return at_ == o.at_; }

 private:
  const char* at_ = nullptr;
  const char** readTo_ = nullptr;
};

// Feeds `text` to `events`: the first JSON value of it and, when `strict`, nothing but
// whitespace after it. The parser's exceptions (only out of memory) become an error here;
// the events' own errors are theirs to report.
template <class Events>
Status parseEvents(std::string_view text, Events& events, bool strict) {
  try {
    nlohmann::json::sax_parse(text.begin(), text.end(), &events, nlohmann::json::input_format_t::json, strict);
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
  return ok();
}

// As parseEvents, with *readTo kept at how far the parser has read (see TrackingIterator).
template <class Events>
Status parseEventsTracked(std::string_view text, Events& events, bool strict, const char** readTo) {
  *readTo = text.data();
  try {
    nlohmann::json::sax_parse(TrackingIterator(text.data(), readTo),
                              TrackingIterator(text.data() + text.size(), readTo), &events,
                              nlohmann::json::input_format_t::json, strict);
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
  return ok();
}

}  // namespace corvel::json
