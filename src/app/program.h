// The agent program: what the service host starts and stops.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "base/result.h"
#include "app/service.h"

namespace corvel::app {

class Program final : public service::Callbacks {
 public:
  // `args`: the command-line arguments after the program name; the first one is the
  // configuration path, whatever options were given.
  explicit Program(std::vector<std::string> args) : args_(std::move(args)) {}

  // Starts `run` on a background thread and returns at once.
  Status Start() override;

  // Saves the program data ("Saved program data" / "Error when saving program data") and
  // always succeeds. Program data that has not been loaded yet is not saved, so a stop
  // that comes early never replaces the stored data with an empty record.
  Status Stop() override;

  // Creates the data directories, opens the log, loads the configuration and the program
  // data, derives the service addresses, applies the log level, starts the periodic
  // routines and then serves the command connection; a failure up to the configuration
  // load ends the process with exit code 1. Never returns.
  [[noreturn]] void run();

 private:
  std::vector<std::string> args_;
};

// Logs a fatal error at ERROR with "err" and ends the process at once with exit code 1.
[[noreturn]] void fatal(std::string_view message, const Error& err);

}  // namespace corvel::app
