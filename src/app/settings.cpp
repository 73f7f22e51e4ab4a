/*
 * Keeps the agent's settings in one function-local static, created on first use, and copies the
 * relevant parts of a Config into the settings struct each subsystem takes.
 */
#include "app/settings.h"

#include <utility>

namespace corvel::app {

namespace {

AgentSettings& held() {
  static AgentSettings settings;
  return settings;
}

}  // namespace

const AgentSettings& agentSettings() { return held(); }

// Assigns without a lock, so it relies on being called before any reader runs.
void setAgentSettings(AgentSettings settings) { held() = std::move(settings); }

scan::ScanSettings scanSettings(const Config& c) {
  const ScanFilesRoutineConfig& r = c.Routine.ScanFiles;
  scan::ScanSettings s;
  s.hashBatchSize = r.HashBatchSize;
  s.processPriority = r.ProcessPriority;
  s.limits.minFileSizeBytes = r.MinFileSizeBytes;
  s.limits.maxFileSizeBytes = r.MaxFileSizeBytes;
  s.limits.maxFileOpenSecs = r.MaxFileOpenSecs;
  return s;
}

watch::WatchSettings watchSettings(const Config& c) {
  watch::WatchSettings s;
  s.mimetypes = c.Routine.ScanFiles.MIMETypes;
  s.scan = scanSettings(c);
  s.blockExecution = c.Routine.WatchFiles.BlockExecution;
  return s;
}

scan::ScanServices scanServices(const DerivedServices& d) {
  return scan::ScanServices{{d.vorpaneURL, d.vorpaneHeaders}, {d.dataURL, d.dataHeaders}};
}

command::CommandSettings commandSettings(const Config& c) {
  return command::CommandSettings{c.Routine.ScanFiles.MIMETypes, c.Service.Endpoint.Host, c.Service.Syslog.Host,
                                  c.Service.Vorpane.Host};
}

command::CommandChannelSettings commandChannelSettings(const Config& c) {
  command::CommandChannelSettings s;
  // A wss URL on the endpoint host with the path /endpoint/<EndpointID>/command/batch; the product
  // key travels in a header.
  s.url = net::Url{"wss", c.Service.Endpoint.Host, "/endpoint/" + c.EndpointID.toString() + "/command/batch"}.toString();
  s.headers = {{"Product-Key", c.ProductKey.toString()}};
  s.reconnectDelay = command::reconnectDelay(c.Service.Endpoint.WSReconnectSecs);
  return s;
}

}  // namespace corvel::app
