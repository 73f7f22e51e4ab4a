#include "app/program.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/cache.h"
#include "app/data_dir.h"
#include "app/operations.h"
#include "app/routine.h"
#include "app/settings.h"
#include "base/format.h"
#include "base/text.h"
#include "command/connection.h"
#include "core/config.h"
#include "core/log.h"
#include "base/process/thread_name.h"

namespace corvel::app {

namespace {

std::atomic<bool> programDataLoaded{false};

}  // namespace

void fatal(std::string_view message, const Error& err) {
  logger.error(message, "err", err);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

Status Program::Start() {
  try {
    // Detached: run ends as the reader of the command connection, for the life of the
    // process, which ends without joining it.
    std::thread([this] {
      setCurrentThreadName("corvel-run");
      run();
    }).detach();
  } catch (const std::exception& e) {
    fatal("Fatal error when starting agent", Error(e.what()));
  }
  return ok();
}

Status Program::Stop() {
  if (!programDataLoaded.load()) {
    logger.warn("Program data not loaded yet, so not saved");
    return ok();
  }
  if (auto s = agentOriginalPaths().compact(); !s)
    logger.error("Error when saving program data", "err", s.error());
  else
    logger.info("Saved program data");
  return ok();
}

void Program::run() {
  // The configuration path is the first argument; a missing one is reported once the
  // log is open, so that an installed service without it says why in its log.
  const bool haveConfigPath = !args_.empty() && !args_[0].empty();
  const std::string configPath = haveConfigPath ? args_[0] : std::string();
  const FixedPaths& paths = fixedPaths();

  // The data directory and its subdirectories.
  if (auto s = makeDataDirectory(paths.dataDir); !s) fatal("Fatal error when making log directory", s.error());
  for (const auto& dir : {paths.firewallDir, paths.fileQuarantineDir})
    if (auto s = makeDataSubdirectory(dir); !s) fatal("Fatal error when making data subdirectory", s.error());

  // From here on every line goes to the log file.
  log::useFileLogger(paths.logFile);

  // The configuration over the built-in defaults.
  if (!haveConfigPath)
    fatal("Fatal error when loading config",
          Error("no configuration file given: the configuration path must be the first argument"));
  auto loaded = loadConfig(pathFromUtf8(configPath));
  if (!loaded) fatal("Fatal error when loading config", loaded.error());
  AgentSettings settings{std::move(*loaded), {}};
  logger.info("Loaded program config");

  // The addresses and headers of the endpoint and hash services; from here on the settings
  // are read-only.
  settings.services = deriveServices(settings.config);
  setAgentSettings(std::move(settings));
  const Config& config = agentSettings().config;

  // The program data; from here on a stop saves it.
  loadProgramData(paths.cachePath);
  agentOriginalPaths().recover();
  programDataLoaded.store(true);
  if (keepsHitDigests()) {
    if (auto s = agentHitDigests().load(); !s) logger.warn("Error when loading hit digests", "err", s.error());
  }

  // The configured log level.
  if (auto s = log::setLoggerLevel(config.LogLevel); !s) logger.error("Error when setting log level", "err", s.error());
  logger.info("Logging at level " + toLowerAscii(log::levelName(log::currentLevel())));

  // The periodic routines run on their own threads from here on.
  startRoutines();
  // On-access protection, when the configuration turns it on.
  startFileWatch();

  // The command connection occupies this task for the rest of the process's life.
  command::startListeningForCommands(commandChannelSettings(config), agentOperations());
}

}  // namespace corvel::app
