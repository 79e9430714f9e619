// WebMParser in loop mode: passes shifted by the duration (or by the first pass's length when
// the file has none), seeks during the replay and during the first pass landing exactly, and
// the retained packets forming one clean pass whatever the reader was asked to do.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "SyntheticWebM.h"
#include "TestSupport.h"
#include "WebMParserTestSupport.h"

namespace {

using TestSupport::MemoryBalance;
// Layouts give times in milliseconds and the queues report nanoseconds, so each expected or target
// time is multiplied by this.
constexpr uint64_t kMs = 1000000;

// Video every 50 ms (0 … 1950), audio every 25 ms (0 … 1975), a Cluster every 500 ms.
SyntheticLayout TwoSeconds(bool withDuration = true, double durationMs = 2000) {
    SyntheticLayout layout;
    layout.tracks = {Ebml::VideoTrack(1), Ebml::AudioTrack(2)};
    // One pass holds 2000 / 50 = 40 video and 2000 / 25 = 80 audio packets. The tests below count
    // passes in these numbers, so a change here has to be carried into them.
    layout.packets = InterleavedPackets(2000, {{1, 0, 50, 200}, {2, 0, 25, 30}});
    layout.withDuration = withDuration;
    layout.durationMs = durationMs;
    return layout;
}

// Builds the timestamps one track should show over several passes, in nanoseconds. The limit
// `fromMs` is compared with the shifted time, so it can drop whole passes: with 2000 ms passes and
// a limit of 4000, passes 0 and 1 give nothing and the list starts at the first packet of pass 2.
std::vector<uint64_t> PassesOf(const SyntheticLayout& layout, uint64_t track, uint64_t passMs, int passes,
                               uint64_t fromMs = 0) {
    std::vector<uint64_t> times;
    for (int pass = 0; pass < passes; ++pass)
        for (const SyntheticPacket& packet : layout.packets)
            if (packet.track == track && packet.timeMs + pass * passMs >= fromMs)
                times.push_back((packet.timeMs + pass * passMs) * kMs);
    return times;
}

ParserUnderTest::Queue* VideoQueue(ParserUnderTest& run) { return run->GetVideoQueue(); }
ParserUnderTest::Queue* AudioQueue(ParserUnderTest& run) { return run->GetAudioQueue(); }

TEST(WebMParserLoop, EachPassIsShiftedByThePassLength) {
    MemoryBalance balance;
    const struct {
        const char* name;
        SyntheticLayout layout;
        uint64_t passMs;
    } cases[] = {
        {"with Duration", TwoSeconds(), 2000},
        {"without Duration: highest time plus the mean video distance", TwoSeconds(false), 1975 + 50},
        {"Duration shorter than the blocks", TwoSeconds(true, 1000), 1975 + 50},
    };
    // Without a usable Duration the shift is 1975 + 50 = 2025 ms, so the second pass starts at
    // 2025 on both tracks. The highest time comes from the audio track although the distance added
    // is that of the video.
    for (const auto& c : cases) {
        ParserUnderTest run(BuildSynthetic(c.layout), WantAudioTrack | WantVideoTrack, 0, true);
        ASSERT_TRUE(run.WaitForMetadata()) << c.name;
        // All the video is taken before any audio, so about six seconds of audio gather in the
        // other queue meanwhile. The reader has to get through three passes without waiting for
        // that audio to be taken.
        std::vector<QueuedItem> video = ParserUnderTest::Take(VideoQueue(run), 3 * 40);
        std::vector<QueuedItem> audio = ParserUnderTest::Take(AudioQueue(run), 3 * 80);
        EXPECT_EQ(Times(video), PassesOf(c.layout, 1, c.passMs, 3)) << c.name;
        EXPECT_EQ(Times(audio), PassesOf(c.layout, 2, c.passMs, 3)) << c.name;
        // Starting a new pass is not a seek, so it must put neither a marker nor a flagged packet
        // into the queue.
        for (const QueuedItem& item : video) EXPECT_FALSE(item.marker || item.beforeTarget) << c.name;
        EXPECT_EQ(run->GetError(), 0) << c.name;
    }
}

// A pass of 40 packets is longer than the 30 the queue may hold, so the reader has to stop and go
// on in the middle of passes. Taking 160 packets crosses three pass boundaries under that limit.
TEST(WebMParserLoop, AVideoOnlyFileLoopsWithinItsThirtyPackets) {
    MemoryBalance balance;
    SyntheticLayout layout = TwoSeconds();
    layout.tracks = {Ebml::VideoTrack(1)};
    layout.packets = InterleavedPackets(2000, {{1, 0, 50, 200}});
    ParserUnderTest run(BuildSynthetic(layout), WantAudioTrack | WantVideoTrack, 0, true);
    ASSERT_TRUE(run.WaitForMetadata());
    std::vector<QueuedItem> video = ParserUnderTest::Take(VideoQueue(run), 4 * 40);
    EXPECT_EQ(Times(video), PassesOf(layout, 1, 2000, 4));
    // Only an upper bound can be checked, because the reader may still be refilling the queue
    // after the last take.
    EXPECT_LE(run->GetVideoQueue()->GetCount(), 30u);
}

// A player without a sink reads no audio: of an audio-only file, the replays would queue nothing
// and go round without end. The reader rests instead, as at the end of the data, and a seek
// still reaches it.
TEST(WebMParserLoop, AReplayOfTracksNobodyTakesRests) {
    MemoryBalance balance;
    SyntheticLayout layout = TwoSeconds();
    layout.tracks = {Ebml::AudioTrack(2)};
    layout.packets = InterleavedPackets(2000, {{2, 0, 25, 30}});
    ParserUnderTest run(BuildSynthetic(layout), WantVideoTrack, 0, true);
    ASSERT_TRUE(run.WaitForMetadata());
    EXPECT_EQ(run->GetVideoQueue(), nullptr);
    EXPECT_TRUE(TestSupport::WaitForWorkersToWait());
    run->Seek(500 * kMs);
    EXPECT_TRUE(TestSupport::WaitForWorkersToWait());
    EXPECT_EQ(run->GetError(), 0);
}

// Beside audio the video queue has no count limit: the audio queue's span holds the reader back.
// A file whose audio track has no blocks brings no audio frame, so the replays would fill the
// video queue without end; they stop at one pass's packets, as many as reading the file once
// queues, and a seek still reaches the reader.
TEST(WebMParserLoop, ReplaysWithoutAudioFramesQueueAtMostOnePass) {
    MemoryBalance balance;
    SyntheticLayout layout = TwoSeconds();
    layout.packets = InterleavedPackets(2000, {{1, 0, 50, 200}});  // 40 video blocks, no audio
    ParserUnderTest run(BuildSynthetic(layout), WantAudioTrack | WantVideoTrack, 0, true);
    ASSERT_TRUE(run.WaitForMetadata());
    ParserUnderTest::Queue* video = run->GetVideoQueue();
    ASSERT_NE(video, nullptr);
    bool rests = false;
    ASSERT_TRUE(ParserUnderTest::WaitFor([&] {
        return video->GetCount() > 40 || (rests = TestSupport::WaitForWorkersToWait(100));
    }));
    EXPECT_TRUE(rests);
    EXPECT_EQ(video->GetCount(), 40u);
    run->Seek(500 * kMs);
    std::vector<QueuedItem> items = ParserUnderTest::Take(video, 41);
    ASSERT_FALSE(items.empty());
    EXPECT_TRUE(items.front().marker);
}

// The same when the audio blocks come but their queue is closed, as the controller closes it for
// a refused decoder: the pictures stop growing. (Before the close the audio span let the reader
// run 30 s, 15 passes, ahead; a 16th pass at most follows.)
TEST(WebMParserLoop, ReplaysBesideAClosedAudioQueueStopGrowing) {
    MemoryBalance balance;
    SyntheticLayout layout = TwoSeconds();  // 40 video and 80 audio blocks
    ParserUnderTest run(BuildSynthetic(layout), WantAudioTrack | WantVideoTrack, 0, true);
    ASSERT_TRUE(run.WaitForMetadata());
    AudioQueue(run)->Close();
    ParserUnderTest::Queue* video = VideoQueue(run);
    const uint32_t atMost = 17 * 40;
    bool rests = false;
    ASSERT_TRUE(ParserUnderTest::WaitFor([&] {
        return video->GetCount() > atMost || (rests = TestSupport::WaitForWorkersToWait(100));
    }));
    EXPECT_TRUE(rests);
    EXPECT_LE(video->GetCount(), atMost);
}

// A seek to the far end of the timeline puts the replayed passes where every time stands at the
// largest: the audio span no longer grows and holds nothing back, so the queues stop at one
// pass's packets there too.
TEST(WebMParserLoop, ReplaysWhoseTimesStandStillQueueAtMostOnePass) {
    MemoryBalance balance;
    SyntheticLayout layout = TwoSeconds();  // 40 video and 80 audio blocks
    ParserUnderTest run(BuildSynthetic(layout), WantAudioTrack | WantVideoTrack, 0, true);
    ASSERT_TRUE(run.WaitForMetadata());
    ParserUnderTest::Take(VideoQueue(run), 2 * 40);  // into the replays
    run->Seek(UINT64_MAX - 1);
    const uint32_t bound = 40 + 80;
    bool rests = false;
    ASSERT_TRUE(ParserUnderTest::WaitFor([&] {
        return VideoQueue(run)->GetCount() > bound || AudioQueue(run)->GetCount() > bound ||
               (rests = TestSupport::WaitForWorkersToWait(100));
    }));
    EXPECT_TRUE(rests);
    EXPECT_LE(VideoQueue(run)->GetCount(), bound);
    EXPECT_LE(AudioQueue(run)->GetCount(), bound);
}

// Collects items one at a time until the marker and `packets` packets after it are there, then
// returns them without whatever was queued ahead of the marker. The extra 1 in the count is the
// marker itself. If the wait times out, the shorter list is returned and the caller's comparison
// fails.
std::vector<QueuedItem> TakeAfterSeek(ParserUnderTest::Queue* queue, size_t packets) {
    std::vector<QueuedItem> items;
    ParserUnderTest::WaitFor([&] {
        std::vector<QueuedItem> more = ParserUnderTest::Take(queue, 1);
        items.insert(items.end(), more.begin(), more.end());
        std::vector<QueuedItem> kept = FromMarker(items);
        return !kept.empty() && kept.size() >= packets + 1;
    });
    return FromMarker(items);
}

TEST(WebMParserLoop, ASeekDuringTheReplayRestartsThePassThatHoldsTheTarget) {
    MemoryBalance balance;
    SyntheticLayout layout = TwoSeconds();
    ParserUnderTest run(BuildSynthetic(layout), WantAudioTrack | WantVideoTrack, 0, true);
    ASSERT_TRUE(run.WaitForMetadata());
    ASSERT_EQ(ParserUnderTest::Take(VideoQueue(run), 100).size(), 100u);  // into the third pass
    // The 100 packets taken end at 4950 ms, in the pass from 4000 to 6000 ms, and the target lies
    // in that same pass. The replay goes back to the start of the pass, not to the Cluster at 5000
    // ms.
    run->Seek(5300 * kMs);
    std::vector<QueuedItem> video = TakeAfterSeek(VideoQueue(run), 40 + 20);
    std::vector<QueuedItem> audio = TakeAfterSeek(AudioQueue(run), 80 + 40);
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video.front().timestamp, 4000 * kMs);  // the start of the pass from 4 s to 6 s
    EXPECT_EQ(audio.front().timestamp, 4000 * kMs);
    // Four passes cut at 4000 ms leave 80 times. The first 60 are the whole third pass and half of
    // the fourth, which shows that the replay runs on normally after the seek.
    std::vector<uint64_t> expected = PassesOf(layout, 1, 2000, 4, 4000);
    expected.resize(60);
    EXPECT_EQ(Times(video), expected);
    // Index 0 is the marker. Of the packets behind it, the 26 from 4000 to 5250 ms must be
    // flagged, and none in the following pass.
    for (size_t i = 1; i < video.size(); ++i)
        EXPECT_EQ(video[i].beforeTarget, video[i].timestamp < 5300 * kMs) << video[i].timestamp;
    for (size_t i = 1; i < audio.size(); ++i)
        EXPECT_EQ(audio[i].beforeTarget, audio[i].timestamp < 5300 * kMs) << audio[i].timestamp;
}

// The reader is held while reading Cluster `heldCluster` of the first pass, and the seek comes
// then; after it the first pass reads on from the seek's Cluster, and every later pass must be
// the whole file once.
void SeekDuringTheFirstPass(int heldCluster, uint64_t targetMs, uint64_t landingMs) {
    SyntheticLayout layout = TwoSeconds();
    std::vector<uint8_t> bytes = BuildSynthetic(layout);
    const auto held = static_cast<int64_t>(Ebml::ClusterOffsets(bytes).at(heldCluster));
    // The hold is handed over with the construction, since a reader already running could have
    // passed the offset before a later call set it.
    ParserUnderTest run(bytes, WantAudioTrack | WantVideoTrack, 0, true, [&](MemoryStream& s) { s.HoldReadsFrom(held); });
    ASSERT_TRUE(run.WaitForMetadata());
    ASSERT_TRUE(run.stream.WaitUntilHeld());
    // The seek is requested while the reader is stuck in a read, and only then is the stream
    // released. This fixes how much of the first pass was read before the seek.
    run->Seek(targetMs * kMs);
    run.stream.Release();
    for (uint64_t track : {1, 2}) {
        ParserUnderTest::Queue* queue = track == 1 ? VideoQueue(run) : AudioQueue(run);
        const size_t perPass = track == 1 ? 40 : 80;
        std::vector<uint64_t> firstPass = PassesOf(layout, track, 2000, 1, landingMs);
        std::vector<QueuedItem> items = TakeAfterSeek(queue, firstPass.size() + 2 * perPass);
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(items.front().timestamp, landingMs * kMs);
        // The expected list is the rest of the first pass from the landing point, then passes two
        // and three in full. Packets the seek skipped would be gaps in those later passes, and
        // packets read twice would be duplicates.
        std::vector<uint64_t> expected = firstPass;
        for (uint64_t time : PassesOf(layout, track, 2000, 3, 2000)) expected.push_back(time);
        expected.resize(firstPass.size() + 2 * perPass);
        EXPECT_EQ(Times(items), expected) << "track " << track << ", held at Cluster " << heldCluster;
    }
}

TEST(WebMParserLoop, ASeekForwardDuringTheFirstPassLeavesOneCleanPass) {
    MemoryBalance balance;
    // The Clusters at 500 and 1000 ms are jumped over in the first pass, which delivers only 10
    // video packets after the marker, yet the second pass must contain them.
    SeekDuringTheFirstPass(1, 1600, 1500);
}

TEST(WebMParserLoop, ASeekBackDuringTheFirstPassLeavesOneCleanPass) {
    MemoryBalance balance;
    // The reader has already been through the Clusters at 500 and 1000 ms and reads them again
    // after the seek, yet later passes must hold their packets once.
    SeekDuringTheFirstPass(3, 600, 500);
}

TEST(WebMParserLoop, ASeekPastTheEndOfTheFirstPassLandsInTheSecond) {
    MemoryBalance balance;
    SyntheticLayout layout = TwoSeconds();
    std::vector<uint8_t> bytes = BuildSynthetic(layout);
    const auto held = static_cast<int64_t>(Ebml::ClusterOffsets(bytes).at(1));
    ParserUnderTest run(bytes, WantAudioTrack | WantVideoTrack, 0, true, [&](MemoryStream& s) { s.HoldReadsFrom(held); });
    ASSERT_TRUE(run.WaitForMetadata());
    ASSERT_TRUE(run.stream.WaitUntilHeld());
    run->Seek(2600 * kMs);
    run.stream.Release();
    // The 10 packets are those from 1500 to 1950 ms, the 40 are the second pass. The flag has to
    // carry over the pass boundary: it stays set up to 2550 ms and is clear from 2600 ms on.
    std::vector<QueuedItem> video = TakeAfterSeek(VideoQueue(run), 10 + 40);
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video.front().timestamp, 1500 * kMs);  // the last cue point before 2.6 s in the file
    for (size_t i = 1; i < video.size(); ++i)
        EXPECT_EQ(video[i].beforeTarget, video[i].timestamp < 2600 * kMs) << video[i].timestamp;
}

// Without a Duration nobody can wrap a target around the first pass before it has been read: one
// at the far end of the timeline, sought then, wraps once the pass is measured, and the replays
// play on from it in the first pass's times (they would otherwise all stand at the largest time,
// every picture before the target, and the decoder would decode on without rest).
TEST(WebMParserLoop, AFarSeekDuringTheFirstPassWithoutDurationWrapsAroundThePass) {
    MemoryBalance balance;
    SyntheticLayout layout = TwoSeconds(false);
    const uint64_t passMs = 1975 + 50;
    std::vector<uint8_t> bytes = BuildSynthetic(layout);
    const auto held = static_cast<int64_t>(Ebml::ClusterOffsets(bytes).at(1));
    ParserUnderTest run(bytes, WantAudioTrack | WantVideoTrack, 0, true, [&](MemoryStream& s) { s.HoldReadsFrom(held); });
    ASSERT_TRUE(run.WaitForMetadata());
    ASSERT_TRUE(run.stream.WaitUntilHeld());
    run->Seek(UINT64_MAX - 1);
    run.stream.Release();
    const size_t wanted = 40 + 10;
    std::vector<QueuedItem> items;
    std::vector<QueuedItem> afterLastMarker;
    ASSERT_TRUE(ParserUnderTest::WaitFor([&] {
        std::vector<QueuedItem> more = ParserUnderTest::Take(VideoQueue(run), 1);
        items.insert(items.end(), more.begin(), more.end());
        auto last = std::find_if(items.rbegin(), items.rend(), [](const QueuedItem& item) { return item.marker; });
        afterLastMarker.assign(last.base(), items.end());
        return last != items.rend() && afterLastMarker.size() >= wanted;
    }));
    const uint64_t wrapped = (UINT64_MAX - 1) % (passMs * kMs);
    std::vector<uint64_t> expected = PassesOf(layout, 1, passMs, 2);
    expected.resize(wanted);
    afterLastMarker.resize(wanted);
    EXPECT_EQ(Times(afterLastMarker), expected);
    for (const QueuedItem& item : afterLastMarker) EXPECT_EQ(item.beforeTarget, item.timestamp < wrapped) << item.timestamp;
}

// The controller closes the audio queue of a track whose decoder it refused; a switch to another
// track, read again for the decoder made for it, gives that decoder the queue open again (a closed
// one ended its every wait at once, and it went round without rest, taking nothing). Wherever the
// reader stood when the switch came (it reads on fast while the queue refuses everything), the
// new track's first pass arrives whole, each packet once.
TEST(WebMParserLoop, AnAudioSwitchReopensTheQueueClosedForTheRefusedTrack) {
    MemoryBalance balance;
    SyntheticLayout layout;
    layout.tracks = {Ebml::AudioTrack(2), Ebml::AudioTrack(3)};
    layout.packets = InterleavedPackets(2000, {{2, 0, 25, 30}, {3, 0, 40, 30}});
    ParserUnderTest run(BuildSynthetic(layout), WantAudioTrack | WantVideoTrack, 0, true);
    ASSERT_TRUE(run.WaitForMetadata());
    AudioQueue(run)->Close();
    ASSERT_TRUE(run->SelectAudioTrack(1, 0));
    EXPECT_FALSE(AudioQueue(run)->IsClosed());
    const size_t firstPass = 2000 / 40;
    std::vector<QueuedItem> audio = FromMarker(ParserUnderTest::Take(AudioQueue(run), 1 + firstPass));
    ASSERT_EQ(audio.size(), 1 + firstPass);
    std::vector<uint64_t> expected;
    for (uint64_t ms = 0; ms < 2000; ms += 40) expected.push_back(ms * kMs);
    EXPECT_EQ(Times(audio), expected);
}

TEST(WebMParserLoop, AReadErrorReplaysTheGoodPackets) {
    MemoryBalance balance;
    SyntheticLayout layout = TwoSeconds();
    std::vector<uint8_t> bytes = BuildSynthetic(layout);
    const auto failing = static_cast<int64_t>(Ebml::ClusterOffsets(bytes).at(2));  // from 1000 ms on
    ParserUnderTest run(bytes, WantAudioTrack | WantVideoTrack, 0, true, [&](MemoryStream& s) { s.FailReadsFrom(failing); });
    ASSERT_TRUE(run.WaitForMetadata());
    // Only the 20 video packets from 0 to 950 ms lie before the failing offset, so three passes
    // give 60.
    std::vector<QueuedItem> video = ParserUnderTest::Take(VideoQueue(run), 3 * 20);
    EXPECT_EQ(run->GetError(), StreamCorrupt);
    std::vector<uint64_t> expected;
    // The passes stay 2000 ms apart although the good packets end at 950 ms, because the length
    // comes from the Duration and not from what could be read.
    for (int pass = 0; pass < 3; ++pass)
        for (uint64_t ms = 0; ms < 1000; ms += 50) expected.push_back((ms + 2000 * pass) * kMs);
    EXPECT_EQ(Times(video), expected);
}

}  // namespace
