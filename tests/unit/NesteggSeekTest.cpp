// nestegg_track_seek: Cues wherever they lie, the last cue point at or before the target, and
// the first Cluster whenever no cue point serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "NesteggTestSupport.h"
#include "SyntheticWebM.h"

namespace {

using CuesAt = SyntheticLayout::CuesAt;
constexpr uint64_t kMs = 1000000;

// Video (track 1) every 50 ms and audio (track 2) every 25 ms for 3 s, a Cluster every 500 ms
// that starts with a video block, a cue point per Cluster for the video track.
SyntheticLayout ThreeSeconds(CuesAt cues, bool inSeekHead = true) {
    SyntheticLayout layout;
    layout.tracks = {Ebml::VideoTrack(1), Ebml::AudioTrack(2)};
    layout.packets = InterleavedPackets(3000, {{1, 0, 50, 200}, {2, 0, 25, 30}});
    layout.durationMs = 3000;
    layout.cues = cues;
    layout.cuesInSeekHead = inSeekHead;
    return layout;
}

// The time of the first packet read after seeking `track` to `targetMs`; -1 when the seek fails.
int64_t FirstAfterSeek(nestegg* context, unsigned int track, uint64_t targetMs) {
    if (nestegg_track_seek(context, track, targetMs * kMs) != 0) return -1;
    auto packets = ReadPackets(context, nullptr, 1);
    return packets.empty() ? -2 : static_cast<int64_t>(packets[0].timestamp / kMs);
}

TEST(NesteggSeek, GoesToTheClusterOfTheLastCuePointAtOrBeforeTheTarget) {
    const struct {
        const char* name;
        CuesAt cues;
        bool inSeekHead;
    } layouts[] = {
        {"Cues at the back, in the SeekHead", CuesAt::Back, true},
        {"Cues in front, in the SeekHead", CuesAt::Front, true},
        {"Cues in front, met while opening", CuesAt::Front, false},
    };
    const struct {
        uint64_t target;
        int64_t first;
    } seeks[] = {{1250, 1000}, {0, 0}, {499, 0}, {500, 500}, {2999, 2500}, {100000, 2500}, {1000, 1000}};
    for (const auto& layout : layouts) {
        NesteggFile file(BuildSynthetic(ThreeSeconds(layout.cues, layout.inSeekHead)));
        ASSERT_TRUE(file.Opened()) << layout.name;
        EXPECT_TRUE(nestegg_has_cues(file.context)) << layout.name;
        for (const auto& seek : seeks)
            EXPECT_EQ(FirstAfterSeek(file.context, 0, seek.target), seek.first) << layout.name << " to " << seek.target;
    }
}

TEST(NesteggSeek, WithoutUsableCuePointGoesToTheFirstCluster) {
    SyntheticLayout noCues = ThreeSeconds(CuesAt::None);
    SyntheticLayout otherTrack = ThreeSeconds(CuesAt::Back);
    otherTrack.cueTrack = 7;
    SyntheticLayout lateCues = ThreeSeconds(CuesAt::Back);
    lateCues.packets = InterleavedPackets(3000, {{1, 600, 50, 200}, {2, 0, 25, 30}});  // first cue at 600 ms
    SyntheticLayout live = ThreeSeconds(CuesAt::None);
    live.unknownSizeClusters = true;
    live.unknownSizeSegment = true;
    live.withDuration = false;
    const struct {
        const char* name;
        SyntheticLayout layout;
        uint64_t target;
        int64_t first;
    } cases[] = {
        {"no Cues", noCues, 2200, 0},
        {"Cues for another track only", otherTrack, 2200, 0},
        {"target before the first cue point", lateCues, 300, 0},
        {"a later target in the same file", lateCues, 700, 500},
        {"live layout", live, 1500, 0},
    };
    for (const auto& c : cases) {
        NesteggFile file(BuildSynthetic(c.layout));
        ASSERT_TRUE(file.Opened()) << c.name;
        ReadPackets(file.context, nullptr, 30);  // somewhere in the middle
        EXPECT_EQ(FirstAfterSeek(file.context, 0, c.target), c.first) << c.name;
        int result = 1;
        ReadPackets(file.context, &result);
        EXPECT_EQ(result, 0) << c.name;
    }
}

TEST(NesteggSeek, CuesMetWhileReadingServeLaterSeeks) {
    NesteggFile file(BuildSynthetic(ThreeSeconds(CuesAt::Back, false)));
    ASSERT_TRUE(file.Opened());
    EXPECT_FALSE(nestegg_has_cues(file.context));
    EXPECT_EQ(FirstAfterSeek(file.context, 0, 1700), 0);  // not known yet
    int result = 1;
    ReadPackets(file.context, &result);  // reads past the Cues
    EXPECT_EQ(result, 0);
    EXPECT_EQ(FirstAfterSeek(file.context, 0, 1700), 1500);
}

TEST(NesteggSeek, ByTheAudioTrack) {
    SyntheticLayout layout = ThreeSeconds(CuesAt::Back);
    layout.cueTrack = 2;
    NesteggFile file(BuildSynthetic(layout));
    ASSERT_TRUE(file.Opened());
    EXPECT_EQ(FirstAfterSeek(file.context, 1, 2100), 2000);
    EXPECT_EQ(FirstAfterSeek(file.context, 0, 2100), 0);  // no cue points for the video track
}

TEST(NesteggSeek, ACuePointIntoGarbageFallsBackToTheFirstCluster) {
    Ebml::Bytes bytes = BuildSynthetic(ThreeSeconds(CuesAt::Back));
    // The Cluster at 1000 ms loses its ID: its cue point leads nowhere.
    NesteggFile reference(bytes);
    ASSERT_TRUE(reference.Opened());
    ASSERT_EQ(FirstAfterSeek(reference.context, 0, 1000), 1000);
    bytes[Ebml::ClusterOffsets(bytes).at(2)] = 0xEC;  // its ID now reads as another element
    NesteggFile file(bytes);
    ASSERT_TRUE(file.Opened());
    EXPECT_EQ(FirstAfterSeek(file.context, 0, 1200), 0);
    EXPECT_EQ(FirstAfterSeek(file.context, 0, 1700), 1500);
}

TEST(NesteggSeek, ASeekAfterTheEndReadsAgain) {
    NesteggFile file(BuildSynthetic(ThreeSeconds(CuesAt::Back)));
    ASSERT_TRUE(file.Opened());
    int result = 1;
    size_t all = ReadPackets(file.context, &result).size();
    ASSERT_EQ(result, 0);
    nestegg_packet* packet = nullptr;
    EXPECT_EQ(nestegg_read_packet(file.context, &packet), 0);
    EXPECT_EQ(nestegg_track_seek(file.context, 0, 0), 0);
    EXPECT_EQ(ReadPackets(file.context, &result).size(), all);
    EXPECT_EQ(result, 0);
}

// A stream that cannot move fails the seek and leaves reading where it stood.
TEST(NesteggSeek, AStreamThatCannotSeekFailsTheSeekAndReadingGoesOnWhereItStood) {
    const std::vector<uint8_t> bytes = BuildSynthetic(ThreeSeconds(CuesAt::Back));
    NesteggFile intact(bytes);
    ASSERT_TRUE(intact.Opened());
    const std::vector<PacketRecord> expected = ReadPackets(intact.context, nullptr, 6);
    ASSERT_EQ(expected.size(), 6u);
    NesteggFile file(bytes);
    ASSERT_TRUE(file.Opened());
    ReadPackets(file.context, nullptr, 5);
    file.stream.SetSeekable(false);
    EXPECT_EQ(nestegg_track_seek(file.context, 0, 1000 * kMs), -1);
    std::vector<PacketRecord> next = ReadPackets(file.context, nullptr, 1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].timestamp, expected[5].timestamp);
    EXPECT_EQ(next[0].frames, expected[5].frames);
    file.stream.SetSeekable(true);
    EXPECT_EQ(FirstAfterSeek(file.context, 0, 1000), 1000);
}

TEST(NesteggSeek, CueTimesBeyond64BitsAreIgnored) {
    SyntheticLayout layout = ThreeSeconds(CuesAt::None);
    Ebml::Bytes file = BuildSynthetic(layout);
    // Cues of hand-made points placed after the Clusters and found by reading: one at a time
    // whose ns value does not fit, one at 0.
    NesteggFile plain(file);
    ASSERT_TRUE(plain.Opened());
    uint64_t firstCluster = 0;
    {
        // The first Cluster follows Info and Tracks directly.
        Ebml::Bytes head = Ebml::Join({Ebml::Info(1000000, Ebml::Float(Ebml::Id::kDuration, 3000)), Ebml::Tracks(layout.tracks)});
        firstCluster = head.size();
    }
    Ebml::Bytes cues = Ebml::Cues({{UINT64_MAX / 10, 1, firstCluster + 1}, {0, 1, firstCluster}});
    Ebml::Bytes withCues = Ebml::Join({file, cues});
    // The Segment is sized; grow it by the appended Cues (its 8-byte size follows the ID).
    const size_t sizeAt = Ebml::EbmlHeader().size() + 4;
    uint64_t size = 0;
    for (int i = 1; i < 8; ++i) size = (size << 8) | withCues[sizeAt + static_cast<size_t>(i)];
    Ebml::Bytes grown = Ebml::SizeBytes(size + cues.size(), 8);
    std::copy(grown.begin(), grown.end(), withCues.begin() + static_cast<std::ptrdiff_t>(sizeAt));
    NesteggFile seeker(withCues);
    ASSERT_TRUE(seeker.Opened());
    ReadPackets(seeker.context);
    EXPECT_EQ(FirstAfterSeek(seeker.context, 0, UINT64_MAX / kMs), 0);
}

TEST(NesteggSeek, ACuePositionBeyond32BitsNeverLandsOnItsLow32Bits) {
    // The stream counts in 32 bits, so the adapter would take a Cluster 4 GiB further on for
    // the one at the same low bits; the reader sees that the stream is not where it asked.
    SyntheticLayout layout = ThreeSeconds(CuesAt::None);
    layout.unknownSizeSegment = true;
    Ebml::Bytes bytes = BuildSynthetic(layout);
    const size_t segmentStart = Ebml::EbmlHeader().size() + 4 + 8;
    std::vector<size_t> clusters = Ebml::ClusterOffsets(bytes);
    ASSERT_GE(clusters.size(), 4u);
    const uint64_t beyond = (uint64_t{1} << 32) + clusters[3] - segmentStart;
    Ebml::Append(bytes, Ebml::Cues({{1500, 1, beyond}, {1000, 1, clusters[2] - segmentStart}}));
    NesteggFile file(bytes);
    ASSERT_TRUE(file.Opened());
    ReadPackets(file.context);  // meets the Cues at the end
    EXPECT_EQ(FirstAfterSeek(file.context, 0, 1700), 0);   // not the Cluster at 1500 ms
    EXPECT_EQ(FirstAfterSeek(file.context, 0, 1200), 1000);
}

TEST(NesteggSeek, BadTrackIsRefused) {
    NesteggFile file(BuildSynthetic(ThreeSeconds(CuesAt::Back)));
    ASSERT_TRUE(file.Opened());
    EXPECT_EQ(nestegg_track_seek(file.context, 2, 0), -1);
    EXPECT_EQ(nestegg_track_seek(nullptr, 0, 0), -1);
}

}  // namespace
