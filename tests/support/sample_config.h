// A configuration with every service address and identity set, for the tests of what is
// derived from it (addresses, headers, the subsystems' settings).
#pragma once

#include "core/config.h"

namespace corvel::testing {

inline Config sampleServiceConfig() {
  Config c;
  c.EndpointID = *Uuid::parse("0B7E5A34-4C1F-4D0E-9A51-3F2A8B6C9D10");
  c.ProductKey = *Uuid::parse("{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
  c.Service.Endpoint.Host = "endpoint.example:8443";
  c.Service.Vorpane.Host = "hashes.example";
  return c;
}

}  // namespace corvel::testing
