// nestegg_resync: after damage inside the Segment, reading goes on at the next Cluster that
// parses; and nestegg_missing_bytes: how much of the Segment data that ends early lacks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "NesteggTestSupport.h"
#include "SyntheticWebM.h"

namespace {

constexpr uint64_t kMs = 1000000;

// Video (track 1) every 50 ms and audio (track 2) every 25 ms for 3 s, a Cluster every 500 ms
// that starts with a video block.
Ebml::Bytes ThreeSeconds(bool unknownSizeSegment = false) {
    SyntheticLayout layout;
    layout.tracks = {Ebml::VideoTrack(1), Ebml::AudioTrack(2)};
    layout.packets = InterleavedPackets(3000, {{1, 0, 50, 200}, {2, 0, 25, 30}});
    layout.durationMs = 3000;
    layout.unknownSizeSegment = unknownSizeSegment;
    return BuildSynthetic(layout);
}

size_t SizeLength(uint8_t first) {
    size_t length = 1;
    while (length < 8 && (first & (0x80u >> (length - 1))) == 0) ++length;
    return length;
}

// The offset of the first block of the Cluster at `offset`: after its ID, its size and its
// Timecode (one-byte size).
size_t FirstBlockOf(const Ebml::Bytes& bytes, size_t offset) {
    const size_t timecode = offset + 4 + SizeLength(bytes[offset + 4]);
    EXPECT_EQ(bytes[timecode], 0xE7);
    return timecode + 2 + (bytes[timecode + 1] & 0x7F);
}

struct DamageCase {
    const char* name;
    std::function<void(Ebml::Bytes&, size_t cluster, size_t block)> damage;
};

const DamageCase kDamages[] = {
    {"DamagedElementHeader", [](Ebml::Bytes& b, size_t, size_t block) { b[block] = 0x00; }},
    {"SizeBeyondTheCluster", [](Ebml::Bytes& b, size_t, size_t block) { b[block + 1] = 0x01; }},
    {"LacingThatDoesNotFit",
     [](Ebml::Bytes& b, size_t, size_t block) {
         b[block + 5] = 0x86;  // EBML lacing
         b[block + 6] = 0xFF;  // 256 frames in a block of 200 bytes
     }},
    {"DestroyedClusterId", [](Ebml::Bytes& b, size_t cluster, size_t) { std::memset(&b[cluster], 0, 4); }},
    {"ClusterIdInTheDamageThatDoesNotParse",
     [](Ebml::Bytes& b, size_t, size_t block) {
         b[block] = 0x00;
         const uint8_t fake[] = {0x1F, 0x43, 0xB6, 0x75, 0x81, 0xA3};  // no Timecode first
         std::memcpy(&b[block + 10], fake, sizeof fake);
     }},
};

class NesteggResync : public ::testing::TestWithParam<DamageCase> {};

// Damage in the Cluster at 1000 ms costs that Cluster's blocks from the damage on: the read
// fails there, and after the resync the first packet is the first of the Cluster at 1500 ms.
TEST_P(NesteggResync, ReadingGoesOnAtTheNextClusterThatParses) {
    Ebml::Bytes bytes = ThreeSeconds();
    const std::vector<size_t> clusters = Ebml::ClusterOffsets(bytes);
    ASSERT_EQ(clusters.size(), 6u);
    GetParam().damage(bytes, clusters[2], FirstBlockOf(bytes, clusters[2]));
    NesteggFile file(bytes);
    ASSERT_TRUE(file.Opened());
    int result = 1;
    std::vector<PacketRecord> before = ReadPackets(file.context, &result);
    EXPECT_EQ(result, -1);
    ASSERT_FALSE(before.empty());
    EXPECT_LT(before.back().timestamp, 1000 * kMs + 1);
    ASSERT_EQ(nestegg_resync(file.context), 0);
    std::vector<PacketRecord> after = ReadPackets(file.context, &result);
    EXPECT_EQ(result, 0);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().timestamp, 1500 * kMs);
    EXPECT_EQ(after.front().track, 0u);
    EXPECT_EQ(after.back().timestamp, 2975 * kMs);
}

INSTANTIATE_TEST_SUITE_P(Damages, NesteggResync, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<DamageCase>& param) { return param.param.name; });

TEST(NesteggResyncEnd, DamageInTheLastClusterLeavesNothingToResyncTo) {
    Ebml::Bytes bytes = ThreeSeconds();
    const std::vector<size_t> clusters = Ebml::ClusterOffsets(bytes);
    bytes[FirstBlockOf(bytes, clusters.back())] = 0x00;
    NesteggFile file(bytes);
    ASSERT_TRUE(file.Opened());
    int result = 1;
    ReadPackets(file.context, &result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(nestegg_resync(file.context), -1);
    nestegg_packet* packet = nullptr;
    EXPECT_EQ(nestegg_read_packet(file.context, &packet), -1);
    EXPECT_EQ(nestegg_track_seek(file.context, 0, 0), 0);  // a seek still reads from the start
    EXPECT_EQ(ReadPackets(file.context, nullptr, 1).at(0).timestamp, 0u);
}

TEST(NesteggResyncEnd, OnlyAfterAFailedRead) {
    NesteggFile file(ThreeSeconds());
    ASSERT_TRUE(file.Opened());
    EXPECT_EQ(nestegg_resync(file.context), -1);
    EXPECT_EQ(nestegg_resync(nullptr), -1);
    EXPECT_EQ(ReadPackets(file.context, nullptr, 1).at(0).timestamp, 0u);  // reading is untouched
}

// The bytes missing from a Segment whose data ends early, once the end of the data is read.
TEST(NesteggMissingBytes, CountsWhatTheSegmentLacks) {
    for (bool unknownSize : {false, true}) {
        const Ebml::Bytes whole = ThreeSeconds(unknownSize);
        for (size_t cut : {whole.size(), whole.size() * 2 / 3, whole.size() / 2 + 7}) {
            SCOPED_TRACE(std::to_string(cut) + (unknownSize ? " of a Segment of unknown size" : ""));
            NesteggFile file(Ebml::Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
            ASSERT_TRUE(file.Opened());
            int result = 1;
            ReadPackets(file.context, &result);
            EXPECT_EQ(result, 0);
            uint64_t missing = 1;
            EXPECT_EQ(nestegg_missing_bytes(file.context, &missing), 0);
            EXPECT_EQ(missing, unknownSize ? 0u : whole.size() - cut);
        }
    }
}

}  // namespace
