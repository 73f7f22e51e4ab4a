#include "base/json/reader.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"

namespace corvel::json {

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
  bool binary(binary_t&) { return put(Value()); }
  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(std::string& k) {
    pendingKey_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }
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
    if (!done_) return fail("invalid JSON: unexpected end of input");
    return std::move(root_);
  }

 private:
  // Where the next value goes: the top container, or the root.
  bool put(Value v) {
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
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      error_ = "invalid JSON: exceeded max depth";
      return false;
    }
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
    if (stack_.empty()) done_ = true;
    return true;
  }

  Value root_;
  std::vector<Value*> stack_;
  std::string pendingKey_;
  std::string error_;
  bool done_ = false;
};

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

}  // namespace corvel::json
