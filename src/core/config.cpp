/*
 * Loads the configuration file and builds the endpoint and hash-service addresses and their
 * headers from it.
 */
#include "base/text.h"
#include "core/config.h"

#include "base/base64.h"
#include "base/json/file.h"

namespace corvel {

Result<Config> loadConfig(const std::filesystem::path& path) {
  Config c;
  if (auto s = loadJson(path, c); !s) return fail(s.error());
  return c;
}

std::string getBasicAuthToken(std::string_view user, std::string_view password) {
  std::string plain(user);
  plain += ':';
  plain += password;
  return base64Encode(plain);
}

DerivedServices deriveServices(const Config& c) {
  DerivedServices d;
  const std::string& endpointHost = c.Service.Endpoint.Host;
  d.dataURL = net::Url{"https", endpointHost, "/endpoint/" + c.EndpointID.toString()};
  d.dataHeaders = {{"Content-Type", "application/json"}, {"Product-Key", c.ProductKey.toString()}};
  // The user is the endpoint host without its port: "host:8443" gives "host". With no colon, find
  // returns npos and the whole host is kept.
  const std::string user = endpointHost.substr(0, endpointHost.find(':'));
  // The password is the product key's text in lowercase ASCII, so the header does not depend on
  // how the key's text is cased.
  const std::string token = getBasicAuthToken(user, toLowerAscii(c.ProductKey.toString()));
  d.vorpaneHeaders = {{"Content-Type", "application/json"}, {"Authorization", "Basic " + token}};
  d.vorpaneURL = net::Url{"https", c.Service.Vorpane.Host, ""};
  return d;
}

}  // namespace corvel
