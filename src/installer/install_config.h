// What the installer's companion program does with its command line: it takes the values an
// administrator gave the package (endpoint identifier, product key, endpoint host) and turns
// them into the agent's first configuration file.
//
// The package runs the program as
//
//   corvel-config.exe --conf "<path>" --endpoint-id=<id> --product-key=<key> --endpoint-host=<host>
//
// with the property values pasted in as they are: the installer has no quoting of its own,
// so the text is read by fixed positions rather than split into arguments. The path is in
// double quotes (Windows file names cannot hold one); the identifier and the key run to the
// next space or tab (no UUID form holds either); the host is the rest of the line, verbatim,
// whatever characters it holds.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvel::installer {

struct InstallRequest {
  std::string ConfigPath;  // UTF-8
  std::string EndpointID;
  std::string ProductKey;
  std::string EndpointHost;
};

// Reads the command tail (the command line without the program name). Errors:
// "malformed command line: expected %s" naming the part that is missing or out of place.
Result<InstallRequest> parseCommandTail(std::string_view tail);

// The configuration text for the request: a JSON object with "endpointID" and "productKey"
// (each checked as a UUID and written in its 36-character lower-case form) and
// "service"."endpoint"."host" (written as a JSON string, every character escaped as JSON
// needs). Errors: "ENDPOINTID is not a UUID: %v" and "PRODUCTKEY is not a UUID: %v" with the
// UUID parser's reason; "ENDPOINTHOST is empty".
Result<std::string> renderConfig(const InstallRequest& request);

// Leaves a configuration at the request's path: a trusted one that is already there is kept
// as it is, and then the values are not looked at (an upgrade or a repair needs none);
// otherwise the values are checked and the file is created (see config_file.h). Returns what
// was done, "Wrote %s" or "Kept the existing %s" with the path; errors are renderConfig's,
// inspectConfig's and createConfig's.
Result<std::string> applyInstallRequest(const InstallRequest& request);

// The command line without the program name and the blanks after it, the name read as
// Windows reads it: up to the closing quote when it starts with one, else up to the first
// space or tab.
std::string_view skipProgramName(std::string_view commandLine);

// This process's command tail as UTF-8: on Windows the wide command line past the program
// name; on Linux the arguments joined by single spaces.
std::string commandTail(int argc, char** argv);

}  // namespace corvel::installer
