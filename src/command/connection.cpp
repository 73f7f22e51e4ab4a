#include "command/connection.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>

#include "base/format.h"
#include "base/json/codec.h"
#include "base/process/memory.h"
#include "core/log.h"
#include "base/process/thread_name.h"

namespace corvel::command {

std::chrono::nanoseconds reconnectDelay(double secs) {
  const double ns = secs * 1e9;
  if (std::isnan(ns)) return std::chrono::nanoseconds(0);
  // 2^63 is exactly representable; every double below it converts without overflow.
  constexpr double kLimit = 9223372036854775808.0;
  if (ns >= kLimit) return std::chrono::nanoseconds(std::numeric_limits<int64_t>::max());
  if (ns <= -kLimit) return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));  // truncates toward zero
}

void startListeningForCommands(const CommandChannelSettings& settings, const CommandOperations& ops) {
  const double delaySecs = std::chrono::duration<double>(settings.reconnectDelay).count();
  for (;;) {
    {
      // Scoped so that this task holds no reference while it waits: a connection that has
      // failed lives only as long as the batches still running on it.
      auto connection = net::ws::dial(settings.url, settings.headers, kCommandHandshakeTimeout);
      if (!connection) {
        logger.error("Failed to connect to endpoint service", "err", connection.error());
      } else {
        logger.info("Connected to endpoint service");
        const Error err = [&] {
          try {
            return listenForCommands(*connection, ops);
          } catch (const std::exception& e) {
            return Error(e.what());  // out of memory
          }
        }();
        logger.error("Disconnected from endpoint service", "err", err);
      }
    }
    logger.info(format("Reconnecting to endpoint service in %.0f secs", delaySecs));
    if (settings.reconnectDelay.count() > 0) std::this_thread::sleep_for(settings.reconnectDelay);
  }
}

Error listenForCommands(const std::shared_ptr<net::ws::Connection>& connection, const CommandOperations& ops) {
  for (;;) {
    Batch batch;
    {
      auto message = connection->readMessage();
      if (!message) return message.error();
      // The batch keeps the message: its commands' params are their text in it.
      auto decoded = decodeBatch(std::move(*message));
      if (!decoded) return decoded.error();
      batch = std::move(*decoded);
    }
    logger.info("Received batch of commands", "batchID", batch.ID);
    auto owned = std::make_shared<Batch>(std::move(batch));
    try {
      // Detached: a batch may outlive the connection it came on (it holds the connection
      // it writes back to), and the process never waits for one.
      std::thread([owned, connection, ops = &ops]() mutable {
        setCurrentThreadName("corvel-batch");
        try {
          processBatch(*owned, *connection, *ops);
        } catch (...) {
          // Out of memory while reporting: the report is lost, the agent goes on.
        }
        owned.reset();
        releaseFreeMemory();
      }).detach();
    } catch (const std::exception& e) {
      // No thread to be had: the batch runs here rather than not at all.
      logger.warn("Error when starting batch task", "err", Error(e.what()), "batchID", owned->ID);
      processBatch(*owned, *connection, ops);
      owned.reset();
      releaseFreeMemory();
    }
  }
}

void processBatch(Batch& batch, net::ws::Connection& connection, const CommandOperations& ops) {
  Execute(batch, ops);
  logger.info("Executed batch of commands", "batchID", batch.ID);
  auto text = json::encode(batch);
  if (text) text->push_back('\n');
  Status written = text ? connection.writeText(*text) : Status(fail(text.error()));
  if (!written)
    logger.warn("Error when reporting batch status to service", "err", written.error(), "batchID", batch.ID);
  else
    logger.info("Reported batch status to service", "batchID", batch.ID);
}

}  // namespace corvel::command
