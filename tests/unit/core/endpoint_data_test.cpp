#include "core/endpoint_data.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace corvel {
namespace {

using net::Url;

struct Sample {
  std::string Name;
  double Value = 0;
  std::optional<std::vector<std::string>> Tags;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &Sample::Name), json::field("value", &Sample::Value),
                      json::field("tags", &Sample::Tags)};
  }
};

TEST(EndpointData, Envelope) {
  const Timestamp at(1714558830, 500000000);  // 2024-05-01T10:20:30.5Z
  auto text = encodeEndpointData(Sample{"a<b", 1.5, std::nullopt}, at);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"data":{"name":"a\u003cb","value":1.5,"tags":null},"collectTime":"2024-05-01T10:20:30.5Z"})");

  auto whole = encodeEndpointData(Sample{"x", 2, std::vector<std::string>{}}, Timestamp(1714558830, 0));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, R"({"data":{"name":"x","value":2,"tags":[]},"collectTime":"2024-05-01T10:20:30Z"})");
}

TEST(EndpointData, EncodeFailureStopsThePost) {
  const Sample nan{"x", std::numeric_limits<double>::quiet_NaN(), std::nullopt};
  auto text = encodeEndpointData(nan, Timestamp::now());
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().message().starts_with("Error when serializing request body: ")) << text.error().message();
  EXPECT_GT(text.error().message().size(), std::string_view("Error when serializing request body: ").size());

  // Nothing is sent: the address is not even reachable.
  auto s = postEndpointData(nan, Url{"https", "example.invalid", "/endpoint/1/sys/info"}, {});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), text.error());
}

}  // namespace
}  // namespace corvel
