// Posts of host data and scan reports to the endpoint service.
#pragma once

#include <string>
#include <tuple>

#include "base/format.h"
#include "base/json/codec.h"
#include "base/result.h"
#include "base/timestamp.h"
#include "net/http.h"
#include "net/url.h"

namespace corvel {

// The envelope of every post to the endpoint service: {"data":<record>,"collectTime":<time>}.
template <class T>
struct EndpointDataRequestBody {
  T Data{};
  Timestamp CollectTime;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("data", &EndpointDataRequestBody::Data),
                      json::field("collectTime", &EndpointDataRequestBody::CollectTime)};
  }
};

// The compact JSON of the envelope around `data`, stamped with `collectTime`.
// Fails with "Error when serializing request body: <encoder's text>".
template <class T>
Result<std::string> encodeEndpointData(const T& data, const Timestamp& collectTime) {
  EndpointDataRequestBody<T> body{data, collectTime};
  auto text = json::encode(body);
  if (!text) return fail(format("Error when serializing request body: %s", text.error()));
  return text;
}

// POSTs `data` in the envelope, stamped with the current UTC time, to `address` (the
// endpoint's data address with a data path appended) with `headers` (its Content-Type and
// Product-Key). The response body is ignored, but read within `limits` (by default at most
// 16 MiB, and no stall of 60 seconds) like every answer.
template <class T>
Status postEndpointData(const T& data, const net::Url& address, const net::Headers& headers,
                        const net::RequestLimits& limits = {}) {
  auto body = encodeEndpointData(data, Timestamp::now());
  if (!body) return fail(body.error());
  auto response = net::post(address, headers, *body, limits);
  if (!response) return fail(response.error());
  return ok();
}

}  // namespace corvel
