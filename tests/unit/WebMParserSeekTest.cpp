// WebMParser seeks: markers first, packets before the target flagged, seeks after the end of
// the data, seeks that overtake each other, files without Cues and streams that cannot seek.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "SyntheticWebM.h"
#include "TestSupport.h"
#include "VireRuntimeControl.h"
#include "WebMParser.h"
#include "WebMParserTestSupport.h"

namespace {

using CuesAt = SyntheticLayout::CuesAt;
using TestSupport::MemoryBalance;
constexpr uint64_t kMs = 1000000;

SyntheticLayout ThreeSeconds(CuesAt cues = CuesAt::Back) {
    SyntheticLayout layout;
    layout.tracks = {Ebml::VideoTrack(1), Ebml::AudioTrack(2)};
    layout.packets = InterleavedPackets(3000, {{1, 0, 50, 200}, {2, 0, 25, 30}});
    layout.durationMs = 3000;
    layout.cues = cues;
    return layout;
}

// What each queue should hold after a seek that lands on the packet at `landing` (an index in
// file order): the packets from there on, flagged until the first one at or after the target.
struct Expected {
    std::vector<std::pair<uint64_t, bool>> video;  // (time ns, before target)
    std::vector<std::pair<uint64_t, bool>> audio;
};

Expected ExpectedAfterSeek(const SyntheticLayout& layout, size_t landing, uint64_t targetMs) {
    Expected expected;
    bool skipping = true;
    for (size_t i = landing; i < layout.packets.size(); ++i) {
        const SyntheticPacket& packet = layout.packets[i];
        if (packet.timeMs >= targetMs) skipping = false;
        auto entry = std::make_pair(packet.timeMs * kMs, skipping);
        (packet.track == 1 ? expected.video : expected.audio).push_back(entry);
    }
    return expected;
}

size_t IndexOfTime(const SyntheticLayout& layout, uint64_t timeMs) {
    for (size_t i = 0; i < layout.packets.size(); ++i)
        if (layout.packets[i].timeMs == timeMs) return i;
    return layout.packets.size();
}

std::vector<std::pair<uint64_t, bool>> Packets(const std::vector<QueuedItem>& items) {
    std::vector<std::pair<uint64_t, bool>> packets;
    for (const QueuedItem& item : items)
        if (!item.marker) packets.emplace_back(item.timestamp, item.beforeTarget);
    return packets;
}

size_t Markers(const std::vector<QueuedItem>& items) {
    return static_cast<size_t>(std::count_if(items.begin(), items.end(), [](const QueuedItem& i) { return i.marker; }));
}

// Seeks once the reader idles at the end of the data (its queues finished), then takes
// everything that follows.
void SeekAfterTheEnd(ParserUnderTest& run, uint64_t targetMs, std::vector<QueuedItem>* video,
                     std::vector<QueuedItem>* audio) {
    ASSERT_TRUE(run.WaitForMetadata());
    run.DrainToEnd(nullptr, nullptr);
    ASSERT_TRUE(run->GetVideoQueue()->IsFinished());
    const uint64_t flushes = run->GetVideoQueue()->GetFlushCount();
    run->Seek(targetMs * kMs);
    // The seek's flush reopens the queues; the woken reader may have read to the end and
    // finished them again already, so the flush is what can be seen.
    EXPECT_GT(run->GetVideoQueue()->GetFlushCount(), flushes);
    run.DrainToEnd(video, audio);  // the reader was idle: nothing stale can come before the markers
}

TEST(WebMParserSeek, MarkersComeFirstAndPacketsBeforeTheTargetAreFlagged) {
    MemoryBalance balance;
    SyntheticLayout layout = ThreeSeconds();
    // A video block ahead of an earlier audio block: once the video block reaches the target,
    // the audio block after it is not flagged either.
    size_t video1250 = IndexOfTime(layout, 1250);
    std::swap(layout.packets[video1250], layout.packets[video1250 - 1]);
    std::swap(layout.packets[video1250 - 1], layout.packets[video1250 - 2]);  // audio 1225 behind video 1250
    ParserUnderTest run(BuildSynthetic(layout));
    std::vector<QueuedItem> video, audio;
    SeekAfterTheEnd(run, 1250, &video, &audio);
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    EXPECT_TRUE(video.front().marker);
    EXPECT_TRUE(audio.front().marker);
    EXPECT_EQ(video.front().timestamp, 1000 * kMs);  // the first packet after the seek: video at the cue
    EXPECT_EQ(audio.front().timestamp, 1000 * kMs);
    EXPECT_EQ(Markers(video) + Markers(audio), 2u);
    Expected expected = ExpectedAfterSeek(layout, IndexOfTime(layout, 1000), 1250);
    EXPECT_EQ(Packets(video), expected.video);
    EXPECT_EQ(Packets(audio), expected.audio);
    auto audio1225 = std::find(expected.audio.begin(), expected.audio.end(), std::make_pair(1225 * kMs, false));
    EXPECT_NE(audio1225, expected.audio.end()) << "the layout puts audio 1225 after video 1250";
}

TEST(WebMParserSeek, WithoutCuesTheSeekStartsFromTheFirstClusterAndLandsExactly) {
    MemoryBalance balance;
    for (bool live : {false, true}) {
        SyntheticLayout layout = ThreeSeconds(CuesAt::None);
        layout.unknownSizeClusters = live;
        layout.unknownSizeSegment = live;
        layout.withDuration = !live;
        ParserUnderTest run(BuildSynthetic(layout));
        std::vector<QueuedItem> video, audio;
        SeekAfterTheEnd(run, 1730, &video, &audio);
        ASSERT_FALSE(video.empty());
        EXPECT_TRUE(video.front().marker);
        EXPECT_EQ(video.front().timestamp, 0u);
        Expected expected = ExpectedAfterSeek(layout, 0, 1730);
        EXPECT_EQ(Packets(video), expected.video) << live;
        EXPECT_EQ(Packets(audio), expected.audio) << live;
    }
}

TEST(WebMParserSeek, OfTwoSeeksBeforeTheReaderActsOnlyTheSecondIsPerformed) {
    MemoryBalance balance;
    SyntheticLayout layout = ThreeSeconds();
    std::vector<uint8_t> bytes = BuildSynthetic(layout);
    const auto held = static_cast<int64_t>(Ebml::ClusterOffsets(bytes).at(4));  // the Cluster at 2000 ms
    ParserUnderTest run(bytes, WantAudioTrack | WantVideoTrack, 0, false, [&](MemoryStream& s) { s.HoldReadsFrom(held); });
    ASSERT_TRUE(run.WaitForMetadata());
    ASSERT_TRUE(run.stream.WaitUntilHeld());
    run->Seek(600 * kMs);
    EXPECT_EQ(run->GetVideoQueue()->GetCount() + run->GetAudioQueue()->GetCount(), 0u);
    run->Seek(2600 * kMs);
    EXPECT_EQ(run->GetVideoQueue()->GetCount() + run->GetAudioQueue()->GetCount(), 0u);
    run.stream.Release();
    std::vector<QueuedItem> video, audio;
    run.DrainToEnd(&video, &audio);
    video = FromMarker(video);
    audio = FromMarker(audio);
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(video.front().marker);
    EXPECT_EQ(video.front().timestamp, 2500 * kMs);
    EXPECT_EQ(Markers(video) + Markers(audio), 2u);
    Expected expected = ExpectedAfterSeek(layout, IndexOfTime(layout, 2500), 2600);
    EXPECT_EQ(Packets(video), expected.video);
    EXPECT_EQ(Packets(audio), expected.audio);
}

TEST(WebMParserSeek, ASeekWhileTheReaderWaitsOnAFullQueue) {
    MemoryBalance balance;
    SyntheticLayout layout = ThreeSeconds();
    layout.packets = InterleavedPackets(20000, {{1, 0, 50, 200}, {2, 0, 25, 30}});
    layout.durationMs = 20000;
    ParserUnderTest run(BuildSynthetic(layout), WantVideoTrack);
    ASSERT_TRUE(run.WaitForMetadata());
    ASSERT_TRUE(ParserUnderTest::WaitFor([&] { return run->GetVideoQueue()->GetCount() == 30; }));
    run->Seek(12345 * kMs);
    std::vector<QueuedItem> video;
    run.DrainToEnd(&video, nullptr);
    video = FromMarker(video);
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(video.front().marker);
    EXPECT_EQ(video.front().timestamp, 12000 * kMs);
    Expected expected = ExpectedAfterSeek(layout, IndexOfTime(layout, 12000), 12345);
    EXPECT_EQ(Packets(video), expected.video);
}

// Retried a millisecond apart, kSeekAttempts times, then given up with one log line: the reader
// goes on from where it stands (here the end of the data, so the queues end again).
TEST(WebMParserSeek, ASeekTheStreamCannotPerformIsRetriedAtAPaceThenGivenUp) {
    MemoryBalance balance;
    ParserUnderTest run(BuildSynthetic(ThreeSeconds()));
    ASSERT_TRUE(run.WaitForMetadata());
    run.DrainToEnd(nullptr, nullptr);
    run.stream.SetSeekable(false);
    VireRuntime::ClearLog();
    const uint64_t seeksBefore = run.stream.SeekCount();
    const uint64_t flushes = run->GetVideoQueue()->GetFlushCount();
    const auto start = std::chrono::steady_clock::now();
    run->Seek(1000 * kMs);
    EXPECT_GT(run->GetVideoQueue()->GetFlushCount(), flushes);  // reopened until given up
    std::vector<QueuedItem> video;
    run.DrainToEnd(&video, nullptr);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(video.empty());
    const uint64_t attempts = run.stream.SeekCount() - seeksBefore;
    EXPECT_GE(attempts, uint64_t{WebMParser::kSeekAttempts});
    EXPECT_LE(attempts, 2u * WebMParser::kSeekAttempts);  // each attempt may make two calls
    EXPECT_GE(elapsed, Milliseconds(WebMParser::kSeekAttempts - 1));  // paced, never a spin
    size_t lines = 0;
    for (const VireRuntime::LogLine& line : VireRuntime::LogLines())
        if (line.text.find("WebMParser: seek to 1000 ms given up after") == 0) ++lines;
    EXPECT_EQ(lines, 1u);
    run.stream.SetSeekable(true);
    run->Seek(1000 * kMs);
    video.clear();
    run.DrainToEnd(&video, nullptr);
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(video.front().marker);
    EXPECT_EQ(video.front().timestamp, 1000 * kMs);
}

TEST(WebMParserSeek, AudioOnlyFilesSeekByTheAudioTrack) {
    MemoryBalance balance;
    SyntheticLayout layout;
    layout.tracks = {Ebml::AudioTrack(1)};
    layout.packets = InterleavedPackets(3000, {{1, 0, 25, 30}});
    layout.durationMs = 3000;
    layout.cueTrack = 1;
    ParserUnderTest run(BuildSynthetic(layout));
    ASSERT_TRUE(run.WaitForMetadata());
    ASSERT_EQ(run->GetVideoQueue(), nullptr);
    run.DrainToEnd(nullptr, nullptr);
    run->Seek(2100 * kMs);
    std::vector<QueuedItem> audio;
    run.DrainToEnd(nullptr, &audio);
    ASSERT_FALSE(audio.empty());
    EXPECT_TRUE(audio.front().marker);
    EXPECT_EQ(audio.front().timestamp, 2000 * kMs);
    EXPECT_EQ(Markers(audio), 1u);
}

}  // namespace

// The guards that keep a seek's queues clean. Each of these fails when its guard is taken out:
// the frame's PushIf predicate, the drop of a packet read while a seek is pending, and the two
// queue locks that Seek holds while it stores the request and flushes.

// A packet the reader was about to push into a full queue when the seek came is not queued
// after the seek's flush, not even for the moment until the reader's own flush: a decoder could
// take it then. The reader is held in the seek (loading the Cues) to look at the queue.
TEST(WebMParserSeekGuards, APacketWaitingOnAFullQueueIsNotQueuedAfterTheSeek) {
    MemoryBalance balance;
    SyntheticLayout layout = ThreeSeconds();
    layout.packets = InterleavedPackets(20000, {{1, 0, 50, 200}, {2, 0, 25, 30}});
    layout.durationMs = 20000;
    std::vector<uint8_t> bytes = BuildSynthetic(layout);
    const uint8_t cuesId[] = {0x1C, 0x53, 0xBB, 0x6B};
    const auto cues = std::find_end(bytes.begin(), bytes.end(), cuesId, cuesId + 4) - bytes.begin();
    ParserUnderTest run(bytes, WantVideoTrack, 0, false, [&](MemoryStream& s) { s.HoldReadsFrom(cues); });
    ASSERT_TRUE(run.WaitForMetadata());
    ASSERT_TRUE(ParserUnderTest::WaitFor([&] { return run->GetVideoQueue()->GetCount() == 30; }));
    ASSERT_TRUE(TestSupport::WaitForWorkersToWait());  // the 31st packet waits in the queue's Push
    run->Seek(12345 * kMs);
    ASSERT_TRUE(run.stream.WaitUntilHeldTimes(1));
    EXPECT_EQ(run->GetVideoQueue()->GetCount(), 0u);
    run.stream.Release();
    std::vector<QueuedItem> video;
    run.DrainToEnd(&video, nullptr);
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(video.front().marker);
    EXPECT_EQ(video.front().timestamp, 12000 * kMs);
}

// A packet whose read was under way when the seek was asked for is dropped as soon as it is
// read: it is not queued and does not count as downloaded.
TEST(WebMParserSeekGuards, APacketReadWhileTheSeekWasAskedForIsDropped) {
    MemoryBalance balance;
    SyntheticLayout layout = ThreeSeconds();
    std::vector<uint8_t> bytes = BuildSynthetic(layout);
    const std::vector<size_t> clusters = Ebml::ClusterOffsets(bytes);
    const auto held = static_cast<int64_t>(clusters.at(3) + 40);  // inside the Cluster at 1500 ms
    const uint8_t cuesId[] = {0x1C, 0x53, 0xBB, 0x6B};
    const auto cues = std::find_end(bytes.begin(), bytes.end(), cuesId, cuesId + 4) - bytes.begin();
    ParserUnderTest run(bytes, WantAudioTrack | WantVideoTrack, 0, false, [&](MemoryStream& s) { s.HoldReadsFrom(held); });
    ASSERT_TRUE(run.WaitForMetadata());
    ASSERT_TRUE(run.stream.WaitUntilHeldTimes(1));
    const uint64_t downloaded = run->GetDownloadedMediaTime();
    run->Seek(600 * kMs);
    // The held read goes on and its packet is handled; the seek's loading of the Cues is held.
    run.stream.HoldReadsFrom(cues);
    ASSERT_TRUE(run.stream.WaitUntilHeldTimes(2));
    EXPECT_EQ(run->GetDownloadedMediaTime(), downloaded);
    EXPECT_EQ(run->GetVideoQueue()->GetCount() + run->GetAudioQueue()->GetCount(), 0u);
    run.stream.Release();
    std::vector<QueuedItem> video, audio;
    run.DrainToEnd(&video, &audio);
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    EXPECT_TRUE(video.front().marker);
    EXPECT_TRUE(audio.front().marker);
}

// While either queue's lock is held elsewhere, a seek request cannot become visible to the
// reader: Seek stores it under both locks. (Stored outside them, the reader could perform the
// seek and queue its markers before Seek's own flush, which would then take them away.)
TEST(WebMParserSeekGuards, ASeekRequestBecomesVisibleOnlyUnderBothQueueLocks) {
    for (bool audioLock : {true, false}) {
        SCOPED_TRACE(audioLock ? "audio queue locked" : "video queue locked");
        MemoryBalance balance;
        SyntheticLayout layout = ThreeSeconds();
        std::vector<uint8_t> bytes = BuildSynthetic(layout);
        const auto held = static_cast<int64_t>(Ebml::ClusterOffsets(bytes).at(3) + 40);
        ParserUnderTest run(bytes, WantAudioTrack | WantVideoTrack, 0, false,
                            [&](MemoryStream& s) { s.HoldReadsFrom(held); });
        ASSERT_TRUE(run.WaitForMetadata());
        ASSERT_TRUE(run.stream.WaitUntilHeldTimes(1));
        const uint64_t seeksBefore = run.stream.SeekCount();
        TestSupport::CountedThread seeker;
        {
            ScopedLock lock((audioLock ? run->GetAudioQueue() : run->GetVideoQueue())->GetMutex());
            seeker = TestSupport::CountedThread([&] { run->Seek(600 * kMs); });
            ASSERT_TRUE(TestSupport::WaitForWorkersToWait());  // Seek stands at a lock
            run.stream.Release();
            // The reader reads on until a queue's lock stops it; it must not have performed the
            // seek by then.
            ASSERT_TRUE(TestSupport::WaitForWorkersToWait());
            EXPECT_EQ(run.stream.SeekCount(), seeksBefore);
        }
        seeker.join();
        std::vector<QueuedItem> video, audio;
        run.DrainToEnd(&video, &audio);
        ASSERT_FALSE(video.empty());
        EXPECT_TRUE(video.front().marker);
        EXPECT_EQ(video.front().timestamp, 500 * kMs);
    }
}
