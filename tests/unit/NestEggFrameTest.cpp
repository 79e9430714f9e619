// NestEggFrame: laced frames, additions, seek markers, loop offsets and packet ownership.
#include <gtest/gtest.h>

#include <memory>

#include "EbmlWriter.h"
#include "NestEggFrame.h"
#include "NesteggTestSupport.h"

namespace {

using Ebml::Bytes;

// The packets of a small file, read one by one and kept open for the frames under test.
class Packets {
public:
    // Track numbers 1 and 2 are declared here, so the blocks in each test's Clusters must use one
    // of them.
    explicit Packets(const Bytes& clusters)
        : m_file(Ebml::File({Ebml::VideoTrack(1), Ebml::AudioTrack(2)}, clusters)) {}

    // Returns the next packet, or nullptr at the end of the data or on a read error. The caller
    // owns it until a frame built with `true` takes it over.
    nestegg_packet* Next() {
        nestegg_packet* packet = nullptr;
        // A result of 1 with a null packet means that the read went well but yielded nothing to
        // hand out, so reading goes on. 0 and -1 both end the loop.
        while (nestegg_read_packet(m_file.context, &packet) == 1 && packet == nullptr) {
        }
        return packet;
    }

private:
    NesteggFile m_file;
};

TEST(NestEggFrame, YieldsEachLacedFrameAndNothingPastTheLast) {
    std::vector<Bytes> frames = {Ebml::Frame(300, 1), Ebml::Frame(7, 2), Ebml::Frame(20, 3)};
    Packets packets(Ebml::Cluster(2, Ebml::SimpleBlock(2, 5, frames, Ebml::Lacing::Xiph)));
    // `true` passes the packet to the frame, which is why this test never frees it. The 0 is the
    // time offset and the last `false` the before-seek-target flag.
    NestEggFrame frame(packets.Next(), true, 0, false);
    EXPECT_FALSE(frame.IsMarker());
    ASSERT_EQ(frame.GetFrameCount(), 3u);
    // Cluster timecode 2 plus block timecode 5 is 7 ticks of 1,000,000 ns each.
    EXPECT_EQ(frame.GetTimestamp(), 7000000u);
    for (uint32_t i = 0; i < 3; ++i) {
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        ASSERT_TRUE(frame.GetFrameData(i, &data, &size));
        EXPECT_EQ(Bytes(data, data + size), frames[i]);
    }
    // Non-empty starting values show that a refused index clears both outputs.
    const uint8_t dummy = 0;
    const uint8_t* data = &dummy;
    uint32_t size = 99;
    EXPECT_FALSE(frame.GetFrameData(3, &data, &size));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(frame.GetAdditionalData(&data, &size));
}

TEST(NestEggFrame, AlphaComesFromTheAdditionWithId1Only) {
    Bytes alpha = Ebml::Frame(64, 8);
    // The ID 2 addition comes first in both groups, so taking the first addition would fail here.
    Packets packets(Ebml::Cluster(0, Ebml::Join({Ebml::BlockGroup(1, 0, Ebml::Frame(10, 1), {{2, Ebml::Frame(3, 3)}, {1, alpha}}),
                                                 Ebml::BlockGroup(1, 40, Ebml::Frame(10, 1), {{2, Ebml::Frame(3, 3)}})})));
    NestEggFrame withAlpha(packets.Next(), true, 0, false);
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(withAlpha.GetAdditionalData(&data, &size));
    EXPECT_EQ(Bytes(data, data + size), alpha);
    NestEggFrame otherOnly(packets.Next(), true, 0, false);
    const uint8_t dummy = 0;
    data = &dummy;
    size = 5;
    EXPECT_FALSE(otherOnly.GetAdditionalData(&data, &size));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
}

TEST(NestEggFrame, ASeekMarkerCarriesOnlyItsTimeAndTheSeekTarget) {
    NestEggFrame marker(9500000000, 9700000000);
    EXPECT_TRUE(marker.IsMarker());
    EXPECT_EQ(marker.GetFrameCount(), 0u);
    EXPECT_EQ(marker.GetTimestamp(), 9500000000u);
    EXPECT_EQ(marker.GetSeekTarget(), 9700000000u);
    EXPECT_FALSE(marker.IsBeforeSeekTarget());
    int64_t padding = 0;
    EXPECT_FALSE(marker.GetDiscardPadding(&padding));
    // Unlike a packet's frame, a marker refuses without writing, so callers can't count on cleared
    // outputs after a false.
    const uint8_t dummy = 0;
    const uint8_t* data = &dummy;
    uint32_t size = 5;
    EXPECT_FALSE(marker.GetFrameData(0, &data, &size));
    EXPECT_FALSE(marker.GetAdditionalData(&data, &size));
    EXPECT_EQ(data, &dummy);  // untouched
    EXPECT_EQ(size, 5u);
}

TEST(NestEggFrame, ARetainedPacketOutlivesItsFramesAndIsShiftedPerPass) {
    Packets packets(Ebml::Cluster(1000, Ebml::SimpleBlock(1, 0, {Ebml::Frame(40, 4)})));
    nestegg_packet* packet = packets.Next();
    for (uint64_t pass = 0; pass < 3; ++pass) {
        // `false` leaves the packet with the test. Each frame dies at the end of its pass, and the
        // offset moves the packet's 1 s to 1, 11 and 21 s.
        auto frame = std::make_unique<NestEggFrame>(packet, false, pass * 10000000000, pass == 1);
        EXPECT_EQ(frame->GetTimestamp(), 1000000000u + pass * 10000000000);
        EXPECT_EQ(frame->IsBeforeSeekTarget(), pass == 1);
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        ASSERT_TRUE(frame->GetFrameData(0, &data, &size));  // still there after the last pass's frame went
        EXPECT_EQ(size, 40u);
        EXPECT_EQ(data[0], 4);
    }
    // Freed only now, since no frame owned it and each pass read from it.
    nestegg_free_packet(packet);
}

TEST(NestEggFrame, ShiftedTimesHoldAtTheLargestTime) {
    EXPECT_EQ(NestEggFrame::ShiftedTime(5, 7), 12u);
    // The sum stops at the maximum; plain 64-bit addition would wrap round to 5.
    EXPECT_EQ(NestEggFrame::ShiftedTime(UINT64_MAX - 1, 7), UINT64_MAX);
}

}  // namespace
