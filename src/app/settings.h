// The agent's configuration and service addresses, held by app, and what each subsystem is
// given of them.
//
// `run` loads the configuration and derives the service addresses once, before any other
// task starts, and sets them here; they are read-only after. Nothing below app reads them:
// app hands each subsystem its own part, made by the functions below.
#pragma once

#include "command/command.h"
#include "command/connection.h"
#include "core/config.h"
#include "scan/file_scan.h"
#include "watch/judge.h"

namespace corvel::app {

struct AgentSettings {
  Config config;             // the built-in defaults until `run` sets the loaded one
  DerivedServices services;  // no addresses until `run` sets them
};

// The settings in effect.
const AgentSettings& agentSettings();

// Replaces the settings; called by `run` alone, before any other task starts.
void setAgentSettings(AgentSettings settings);

// routine.scanFiles: the batch size, the priority class and the profiles' limits.
scan::ScanSettings scanSettings(const Config& c);

// routine.watchFiles with the scan's filters (routine.scanFiles) it judges by.
watch::WatchSettings watchSettings(const Config& c);

// The hash service for the look-ups and the endpoint service's data address for the report.
scan::ScanServices scanServices(const DerivedServices& d);

// The MIME types of a SCAN_FILES without its own, and the hosts an ISOLATE keeps reachable.
command::CommandSettings commandSettings(const Config& c);

// The command channel's address, handshake header and reconnect delay.
command::CommandChannelSettings commandChannelSettings(const Config& c);

}  // namespace corvel::app
