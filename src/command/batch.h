// A batch of commands from the endpoint service, executed in order under conditions.
//
// Each command after the first names, in "condition", when it runs (exact text):
//   none ("" or absent)  no command of the batch has run yet
//   "AND"                the command that ran last succeeded, and none was skipped since
//   "OR"                 the command that ran last failed (skips since then do not matter)
//   "FINALLY"            at least one command of the batch has run
//   anything else        never
// A skipped command is left exactly as received and is not logged. Every command that runs
// is logged as "Executed command" at INFO with "commandID", "commandStatus",
// "commandMessage" and "commandDetails" (null when it has none).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/codec.h"
#include "base/timestamp.h"
#include "base/uuid.h"
#include "command/command.h"

namespace corvel::command {

// Decoded with json::decodeValue / json::decode (the agent's record decoding rules) and
// written back with json::encode.
struct Batch {
  Uuid ID;
  std::string Status;           // as received until executed; then PENDING, SUCCESS or FAILURE
  corvel::Timestamp Timestamp;  // when the agent finished the batch (UTC)
  // In execution order. Absent or null: written back as null; an empty list as [].
  std::optional<std::vector<Command>> Commands;

  static constexpr auto jsonFields() {
    using B = Batch;
    return std::tuple{json::field("id", &B::ID), json::field("status", &B::Status),
                      json::field("timestamp", &B::Timestamp), json::field("commands", &B::Commands)};
  }
};

// Decodes a batch message exactly as json::parseFirst followed by json::decodeValue into a
// fresh Batch would (the same batch, the same first error, the same JSON written back),
// without the document's tree: each command is decoded as soon as its text ends and its
// tree dropped, and its params are never made a tree: they stay the text they are in the
// message, which the batch keeps (and shares with copies of its commands). So the memory
// beyond the message is the records (a few hundred bytes a command) and one command's
// tree. A message that is malformed, nests deeper than json::kMaxDepth or holds a value of
// the wrong type gives that error and no batch. Never throws.
Result<Batch> decodeBatch(std::string message);

// Runs the batch in place: Status becomes "PENDING", then each admitted command is
// executed; Status ends as "FAILURE" if any executed command failed (a later success does
// not undo it), else "SUCCESS"; Timestamp is set to the current UTC time. Never throws.
void Execute(Batch& batch, const CommandOperations& ops);

}  // namespace corvel::command
