// MD5 of several messages at once against the platform's MD5: every vector kernel the
// processor has, lengths around the block and padding boundaries, bytes fed whole, in odd
// pieces and side by side with lanes at different places, and lanes reused after finish.
#include "crypto/md5_lanes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "crypto/digest.h"

namespace corvel::crypto {
namespace {

std::string md5Hex(const std::string& message) {
  auto d = Digest::create(DigestAlgorithm::kMd5);
  EXPECT_TRUE(d) << d.error().message();
  d->update(message.data(), message.size());
  return toHex(d->finish().view());
}

std::vector<Md5Lanes> everyKernel() {
  std::vector<Md5Lanes> out;
  for (const char* name : {"avx512vl", "avx2", "sse2"})
    if (auto lanes = Md5Lanes::withKernel(name)) out.push_back(std::move(*lanes));
  return out;
}

TEST(Md5Lanes, PublishedVectorsInEveryLane) {
  const std::vector<std::pair<std::string, std::string_view>> vectors = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (Md5Lanes& lanes : everyKernel()) {
    SCOPED_TRACE(lanes.kernelName());
    for (const auto& [message, hex] : vectors) {
      std::vector<Md5Lanes::Input> inputs;
      for (int lane = 0; lane < Md5Lanes::kLanes; ++lane)
        inputs.push_back({lane, reinterpret_cast<const uint8_t*>(message.data()), message.size()});
      lanes.updateAll(inputs);
      for (int lane = 0; lane < Md5Lanes::kLanes; ++lane) EXPECT_EQ(toHex(lanes.finish(lane).view()), hex) << lane;
    }
  }
}

TEST(Md5Lanes, LanesOfEveryLengthFedInPiecesMatchTheOneAtATimeDigest) {
  std::mt19937_64 rng(20261218);
  std::string bytes(300000, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  // Lengths at the edges of a block and of the padding, then longer ones.
  std::vector<size_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 121, 127, 128, 129, 4095, 65536};
  for (int i = 0; i < 40; ++i) lengths.push_back(rng() % 200000);

  for (Md5Lanes& lanes : everyKernel()) {
    SCOPED_TRACE(lanes.kernelName());
    for (size_t round = 0; round < lengths.size(); ++round) {
      // Each lane its own message, from its own offset (unaligned), of its own length.
      std::string messages[Md5Lanes::kLanes];
      size_t fed[Md5Lanes::kLanes] = {};
      for (int lane = 0; lane < Md5Lanes::kLanes; ++lane) {
        const size_t length = lengths[(round + static_cast<size_t>(lane) * 5) % lengths.size()];
        messages[lane] = bytes.substr(rng() % 1000, length);
      }
      for (bool more = true; more;) {
        more = false;
        std::vector<Md5Lanes::Input> inputs;
        for (int lane = 0; lane < Md5Lanes::kLanes; ++lane) {
          const size_t left = messages[lane].size() - fed[lane];
          if (left == 0 || rng() % 4 == 0) {  // some lanes sit a call out
            more = more || left > 0;
            continue;
          }
          const size_t piece = std::min<size_t>(left, rng() % 3 == 0 ? rng() % 130 : rng() % 40000);
          inputs.push_back({lane, reinterpret_cast<const uint8_t*>(messages[lane].data()) + fed[lane], piece});
          fed[lane] += piece;
          more = true;
        }
        if (rng() % 3 == 0) {
          for (const auto& in : inputs) lanes.update(in.lane, in.data, in.size);
        } else {
          lanes.updateAll(inputs);
        }
      }
      for (int lane = 0; lane < Md5Lanes::kLanes; ++lane)
        ASSERT_EQ(toHex(lanes.finish(lane).view()), md5Hex(messages[lane]))
            << "lane " << lane << ", " << messages[lane].size() << " bytes";
    }
  }
}

TEST(Md5Lanes, ResetDropsWhatALaneWasFedAndALaneMayComeTwice) {
  Md5Lanes lanes;
  lanes.update(3, "stale bytes of a file that failed", 33);
  lanes.reset(3);
  lanes.update(3, "abc", 3);
  EXPECT_EQ(toHex(lanes.finish(3).view()), "900150983cd24fb0d6963f7d28e17f72");
  // A lane given twice in one call takes both inputs, in their order.
  const auto* abc = reinterpret_cast<const uint8_t*>("abc");
  const Md5Lanes::Input twice[] = {{2, abc, 2}, {5, abc, 3}, {2, abc + 2, 1}};
  lanes.updateAll(twice);
  EXPECT_EQ(toHex(lanes.finish(2).view()), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(toHex(lanes.finish(5).view()), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_FALSE(Md5Lanes::withKernel("no such kernel"));
}

}  // namespace
}  // namespace corvel::crypto
