#include "command/batch.h"

#include <deque>
#include <exception>

#include "base/json/sax.h"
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
class BatchReader : public json::ValueEvents<BatchReader> {
 public:
  using Value = json::Value;

  Result<Batch> result() {
    if (!error_.empty()) return fail(error_);
    if (!done_) return fail("invalid JSON: unexpected end of input");
    if (!streaming_) json::decodeInto(root_, batch_, decoder_);  // not an object: decoded whole
    if (decoder_.firstError()) return fail(*decoder_.firstError());
    return std::move(batch_);
  }

 private:
  friend class json::ValueEvents<BatchReader>;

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
    return addTo(*top, std::move(v));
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
    if (!depthAllows(stack_.size())) return false;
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
  bool streaming_ = false;  // the root is an object
  bool done_ = false;
};

}  // namespace

Result<Batch> decodeBatch(std::string_view message) {
  try {
    BatchReader reader;
    if (auto s = json::parseEvents(message, reader, false); !s) return fail(s.error());
    return reader.result();
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());  // out of memory in the decoding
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
