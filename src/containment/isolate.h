// Network isolation of the host and its release.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace corvel {

// Isolates the host, keeping the given hosts (each "name" or "name:port") reachable;
// `commandID` names the run.
TextOutcome isolate(const std::vector<std::string>& hosts, const std::string& commandID);

// Puts back the firewall policy saved by isolate().
TextOutcome releaseFromIsolation();

}  // namespace corvel
