#include "command/batch.h"

#include <algorithm>
#include <memory>
#include <optional>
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

// How many items the array whose text starts at `p` holds, if its closing bracket lies
// before `end`; otherwise 0. Counted on the text alone (strings skipped, brackets
// matched), as the size to reserve for the list before it is read.
size_t countItems(const char* p, const char* end) {
  size_t depth = 0, commas = 0;
  bool any = false;
  for (; p < end; ++p) {
    const char c = *p;
    if (c == '"') {
      for (++p; p < end && *p != '"'; ++p)
        if (*p == '\\') ++p;
      any = true;
    } else if (c == '[' || c == '{') {
      ++depth;
      any = true;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return any ? commas + 1 : 0;
      --depth;
    } else if (c == ',') {
      if (depth == 0) ++commas;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      any = true;
    }
  }
  return 0;
}

// Whether a command's member key is the one its params are decoded from (as the field
// table matches keys: exactly, or without regard to ASCII case).
bool isParamsKey(std::string_view key) { return equalFoldAscii(key, "params"); }

// Reads a batch from the parser's events. The root object's members are decoded one by one
// as each ends, in document order, so the first error is the one decodeValue would give.
// The items of a root member "commands" (the key matched as the field table matches it)
// that is an array are decoded one by one likewise, each into a Command as its text ends;
// every other value is built as a tree and decoded whole. Members and items are therefore
// never kept as a tree beyond their own end. A command's params object is not built at
// all: the parser's events inside it are passed over, its text in the message is noted,
// and the command takes that text (shared with the message) as its params. Once an error
// has been found, the commands after it are read but neither decoded nor kept: the batch
// fails with that error, however many follow. The stack counts every open container, the streamed and passed-over ones included, so the depth
// limit is the reader's.
class BatchReader : public json::ValueEvents<BatchReader> {
 public:
  using Value = json::Value;

  explicit BatchReader(std::shared_ptr<const std::string> message) : message_(std::move(message)) {}

  const std::string& message() const { return *message_; }
  const char** readTo() { return &readTo_; }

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
    if (skipDepth_) return true;  // inside a command's params
    Value* slot = place(std::move(v));
    if (stack_.empty()) {
      done_ = true;
      return true;
    }
    ended(slot);
    return true;
  }

  bool open(Value v) {
    if (!depthAllows(stack_.size() + skipDepth_)) return false;
    if (skipDepth_) {
      ++skipDepth_;
      return true;
    }
    if (stack_.empty()) streaming_ = v.kind() == Value::Kind::kObject;
    if (streaming_ && stack_.size() == 1 && v.kind() == Value::Kind::kArray &&
        equalFoldAscii(pendingKey_, "commands")) {
      // As Codec<std::optional<std::vector<Command>>> decodes an array.
      pendingKey_.clear();
      if (!batch_.Commands) batch_.Commands.emplace();
      commandList_.clear();
      try {
        if (!decoder_.firstError())
          // Commas alone prove no commands: at most one per 16 bytes of the message (a
          // command's text is longer) is reserved, the rest grows as it is read.
          commandList_.reserve(
              std::min(countItems(readTo_, message_->data() + message_->size()), message_->size() / 16));
      } catch (const std::exception&) {
        // The list grows as it is read instead.
      }
      decoder_.push("commands");
      stack_.push_back(&commands_);
      return true;
    }
    if (!stack_.empty() && stack_.back() == &item_ && item_.kind() == Value::Kind::kObject &&
        v.kind() == Value::Kind::kObject && isParamsKey(pendingKey_)) {
      // The parser has just read the object's "{".
      skipStart_ = readTo_ - 1;
      skipKey_ = std::move(pendingKey_);
      skipDepth_ = 1;
      return true;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }

  bool close() {
    if (skipDepth_) {
      if (--skipDepth_ == 0) {
        // The parser has just read the params' closing "}". An empty object stands for
        // them in the command's tree, so the command decodes as it would with them.
        paramsTexts_.emplace_back(skipStart_, static_cast<size_t>(readTo_ - skipStart_));
        pendingKey_ = std::move(skipKey_);
        addTo(item_, Value::object());
      }
      return true;
    }
    Value* slot = stack_.back();
    stack_.pop_back();
    if (stack_.empty()) {
      done_ = true;
      return true;
    }
    if (slot == &commands_) {
      *batch_.Commands = std::move(commandList_);
      commandList_ = {};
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
      if (decoder_.firstError()) {
        // The batch fails with that error: later commands need not be kept.
        item_ = Value();
        paramsTexts_.clear();
        return;
      }
      Command cmd{};
      json::decodeInto(item_, cmd, decoder_);
      if (item_.kind() == Value::Kind::kObject) takeParamsText(cmd);
      item_ = Value();
      paramsTexts_.clear();
      commandList_.push_back(std::move(cmd));
    }
  }

  // The params the command decoded to are those of its last params member that is an
  // object or null (any other kind is an error of the batch); each object among them
  // stands for the next text noted.
  void takeParamsText(Command& cmd) {
    size_t objects = 0;
    std::optional<size_t> last;  // the text of the params taken; none for null
    for (const auto& [key, v] : item_.members()) {
      if (!isParamsKey(key)) continue;
      if (v.kind() == Value::Kind::kObject)
        last = objects++;
      else if (v.isNull())
        last.reset();
    }
    if (last && *last < paramsTexts_.size())
      cmd.Params = ReceivedJson::slice(message_, paramsTexts_[*last]);
  }

  std::shared_ptr<const std::string> message_;
  const char* readTo_ = nullptr;  // how far the parser has read
  Batch batch_;
  json::Decoder decoder_;
  // Reserved to the size the array's text shows, so it never grows by copying itself.
  std::vector<Command> commandList_;
  Value root_;          // the root object stays empty: its members go through member_
  Value member_;        // the root member being read
  std::string memberKey_;
  Value commands_;      // stands for the commands array on the stack; never filled
  Value item_;          // the command being read
  std::vector<Value*> stack_;
  // The params object being passed over: its depth, where it starts, its key.
  size_t skipDepth_ = 0;
  const char* skipStart_ = nullptr;
  std::string skipKey_;
  std::vector<std::string_view> paramsTexts_;  // the params objects of the command being read
  bool streaming_ = false;  // the root is an object
  bool done_ = false;
};

}  // namespace

Result<Batch> decodeBatch(std::string message) {
  try {
    BatchReader reader(std::make_shared<const std::string>(std::move(message)));
    if (auto s = json::parseEventsTracked(reader.message(), reader, false, reader.readTo()); !s)
      return fail(s.error());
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
