// What each subsystem is given of the agent's configuration and service addresses.
#pragma once

#include "command/command.h"
#include "command/connection.h"
#include "core/config.h"
#include "scan/file_scan.h"

namespace corvel::app {

// routine.scanFiles: the batch size, the priority class and the profiles' limits.
scan::ScanSettings scanSettings(const Config& c);

// The hash service for the look-ups and the endpoint service's data address for the report.
scan::ScanServices scanServices(const DerivedServices& d);

// The MIME types of a SCAN_FILES without its own, and the hosts an ISOLATE keeps reachable.
command::CommandSettings commandSettings(const Config& c);

// The command channel's address, handshake header and reconnect delay.
command::CommandChannelSettings commandChannelSettings(const Config& c);

}  // namespace corvel::app
