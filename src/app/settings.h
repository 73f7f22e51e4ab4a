// What each subsystem is given of the agent's configuration and service addresses.
#pragma once

#include "core/config.h"
#include "scan/file_scan.h"

namespace corvel::app {

// routine.scanFiles: the batch size, the priority class and the profiles' limits.
scan::ScanSettings scanSettings(const Config& c);

// The hash service for the look-ups and the endpoint service's data address for the report.
scan::ScanServices scanServices(const DerivedServices& d);

}  // namespace corvel::app
