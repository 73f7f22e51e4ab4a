#include "command/batch.h"

#include <exception>

#include "base/string_list.h"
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

}  // namespace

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
