#include "command/batch.h"

#include <deque>
#include <exception>
#include <nlohmann/json.hpp>

#include "base/string_list.h"
#include "base/text.h"
#include "core/log.h"

namespace corvel::command {

namespace {

void logExecuted(const Command& cmd) {
  if (cmd.Details)
    logger.info("Executed command", "commandID", cmd.ID, "commandStatus", cmd.Status, "commandMessage", cmd.Message,
                "commandDetails", *cmd.Details);
  else
    logger.info("Executed command", "commandID", cmd.ID, "commandStatus", cmd.Status, "commandMessage", cmd.Message,
                "commandDetails", nullptr);
}

// Reads a batch from the parser's events. The root object's members are decoded one by one
// as each ends, in document order, so the first error is the one decodeValue would give.
// The items of a root member "commands" (the key matched as the field table matches it)
// that is an array are decoded one by one likewise, each into a Command as its text ends;
// every other value is built as a tree and decoded whole. Members and items are therefore
// never kept as a tree beyond their own end. The stack counts every open container, the
// streamed ones included, so the depth limit is the reader's.
class BatchReader {
 public:
  using number_integer_t = int64_t;
  using number_unsigned_t = uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;
  using Value = json::Value;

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
    // Drop the library's "[json.exception.parse_error.101] " tag, as the reader does.
    if (!what.empty() && what.front() == '[') {
      const auto pos = what.find("] ");
      if (pos != std::string::npos) what.erase(0, pos + 2);
    }
    error_ = "invalid JSON: " + what;
    return false;
  }

  Result<Batch> result() {
    if (!error_.empty()) return fail(error_);
    if (!done_) return fail("invalid JSON: unexpected end of input");
    if (!streaming_) json::decodeInto(root_, batch_, decoder_);  // not an object: decoded whole
    if (decoder_.firstError()) return fail(*decoder_.firstError());
    return std::move(batch_);
  }

 private:
  // Stores v where the next value goes and returns where it is.
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = stack_.back();
    if (top == &root_ && streaming_) {
      memberKey_ = std::move(pendingKey_);
      member_ = std::move(v);
      return &member_;
    }
    if (top == &commands_) {
      item_ = std::move(v);
      return &item_;
    }
    if (top->kind() == Value::Kind::kArray) {
      top->items().push_back(std::move(v));
      return &top->items().back();
    }
    top->members().emplace_back(std::move(pendingKey_), std::move(v));
    return &top->members().back().second;
  }

  bool put(Value v) {
    Value* slot = place(std::move(v));
    if (stack_.empty()) {
      done_ = true;
      return true;
    }
    ended(slot);
    return true;
  }

  bool open(Value v) {
    if (static_cast<int>(stack_.size()) >= json::kMaxDepth) {
      error_ = "invalid JSON: exceeded max depth";
      return false;
    }
    if (stack_.empty()) streaming_ = v.kind() == Value::Kind::kObject;
    if (streaming_ && stack_.size() == 1 && v.kind() == Value::Kind::kArray &&
        equalFoldAscii(pendingKey_, "commands")) {
      // As Codec<std::optional<std::vector<Command>>> decodes an array.
      pendingKey_.clear();
      if (!batch_.Commands) batch_.Commands.emplace();
      decoder_.push("commands");
      stack_.push_back(&commands_);
      return true;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }

  bool close() {
    Value* slot = stack_.back();
    stack_.pop_back();
    if (stack_.empty()) {
      done_ = true;
      return true;
    }
    if (slot == &commands_) {
      std::vector<Command> list;
      list.reserve(commandList_.size());
      while (!commandList_.empty()) {
        list.push_back(std::move(commandList_.front()));
        commandList_.pop_front();
      }
      *batch_.Commands = std::move(list);
      decoder_.pop();
      return true;
    }
    ended(slot);
    return true;
  }

  // A value has ended: a root member or a command is decoded and dropped.
  void ended(Value* slot) {
    if (slot == &member_) {
      Value one = Value::object();
      one.members().emplace_back(std::move(memberKey_), std::move(member_));
      member_ = Value();
      json::decodeInto(one, batch_, decoder_);
    } else if (slot == &item_) {
      Command cmd{};
      json::decodeInto(item_, cmd, decoder_);
      item_ = Value();
      commandList_.push_back(std::move(cmd));
    }
  }

  Batch batch_;
  json::Decoder decoder_;
  // A deque, not a vector: no reallocation holds the list twice while it grows.
  std::deque<Command> commandList_;
  Value root_;          // the root object stays empty: its members go through member_
  Value member_;        // the root member being read
  std::string memberKey_;
  Value commands_;      // stands for the commands array on the stack; never filled
  Value item_;          // the command being read
  std::vector<Value*> stack_;
  std::string pendingKey_;
  std::string error_;
  bool streaming_ = false;  // the root is an object
  bool done_ = false;
};

}  // namespace

Result<Batch> decodeBatch(std::string_view message) {
  try {
    BatchReader reader;
    nlohmann::json::sax_parse(message.begin(), message.end(), &reader, nlohmann::json::input_format_t::json, false);
    return reader.result();
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());  // out of memory
  }
}

void Execute(Batch& batch, const CommandOperations& ops) {
  batch.Status = kStatusPending;
  try {
    // The conditions under which the next command runs; see batch.h.
    std::vector<std::string> admitted{""};
    if (batch.Commands) {
      for (Command& cmd : *batch.Commands) {
        if (!string_list::contains(admitted, cmd.Condition)) {
          admitted = string_list::remove(std::move(admitted), "AND");
          continue;
        }
        Execute(cmd, ops);
        logExecuted(cmd);
        if (cmd.Status == kStatusFailure) {
          batch.Status = kStatusFailure;
          admitted = {"OR", "FINALLY"};
        } else {
          admitted = {"AND", "FINALLY"};
        }
      }
    }
  } catch (const std::exception&) {
    // Out of memory between commands: what has not run stays as received.
    batch.Status = kStatusFailure;
  }
  if (batch.Status == kStatusPending) batch.Status = kStatusSuccess;
  batch.Timestamp = Timestamp::now();
}


}  // namespace corvel::command
