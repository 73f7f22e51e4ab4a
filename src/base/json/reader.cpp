#include "base/json/reader.h"

#include <vector>

#include "base/format.h"
#include "base/json/sax.h"
#include "base/text.h"

namespace corvel::json {

namespace {

// Builds a Value tree from the SAX events of nlohmann's parser: members stay in document
// order and duplicate keys stay, so the decoder sees the document as written.
class DomBuilder : public ValueEvents<DomBuilder> {
 public:
  Result<Value> result() {
    if (!error_.empty()) return fail(error_);
    if (!done_) return fail("invalid JSON: unexpected end of input");
    return std::move(root_);
  }

 private:
  friend class ValueEvents<DomBuilder>;

  // Where the next value goes: the top container, or the root.
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    addTo(*stack_.back(), std::move(v));
    return true;
  }
  bool open(Value v) {
    if (!depthAllows(stack_.size())) return false;
    Value* slot;
    if (stack_.empty()) {
      root_ = std::move(v);
      slot = &root_;
    } else {
      slot = addTo(*stack_.back(), std::move(v));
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
  bool done_ = false;
};

Result<Value> parseWith(std::string_view text, bool strict) {
  DomBuilder b;
  if (auto s = parseEvents(text, b, strict); !s) return fail(s.error());
  return b.result();
}

}  // namespace

Result<Value> parse(std::string_view text) { return parseWith(text, true); }
Result<Value> parseFirst(std::string_view text) { return parseWith(text, false); }

}  // namespace corvel::json
