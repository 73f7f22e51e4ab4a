// Service addresses and request headers as the agent's configuration derives them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel::net {

// A service address: scheme, authority ("host" or "host:port") and path.
struct Url {
  std::string Scheme;
  std::string Host;  // with ":port" when configured so
  std::string Path;

  std::string toString() const { return Scheme + "://" + Host + Path; }
  // The same address with `suffix` appended to the path.
  Url withPath(std::string_view suffix) const { return Url{Scheme, Host, Path + std::string(suffix)}; }
  bool operator==(const Url&) const = default;
};

// Request headers in order, as name and value.
using Headers = std::vector<std::pair<std::string, std::string>>;

}  // namespace corvel::net
