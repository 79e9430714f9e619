// The controller's single rules against the fakes: what it hands its components, when it
// releases pictures, the skip threshold, seeking, the buffering conditions, statistics, log
// lines and the order of teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ControllerHarness.h"
#include "ThreadChecker.h"
#include "VideoPlayerStatistics.h"
#include "VireRuntimeControl.h"

namespace {

using namespace ControllerFakes;

const MediaSetup kFullMedia = MediaSetup{true, true, true, true};

class VideoControllerTest : public ControllerHarness {
protected:
    // Metadata read, outputs and packets full: playing, unpaused, at media time 0, with pictures
    // every 40 ms from 0 (and full audio with a sink).
    void StartPlayback(bool withSink, MediaSetup media = kFullMedia) {
        Create(withSink, media);
        MetadataReady();
        Update();
        ASSERT_EQ(GetState(), State::INITIAL_BUFFERING);
        FillOutputs();
        FillPackets();
        Update();
        ASSERT_EQ(GetState(), State::PLAYING);
    }

    void EnterBuffering() {
        DrainOutputs();
        Update();
        ASSERT_EQ(GetState(), State::BUFFERING);
    }

    void EnterFinishingBuffering() {
        EnterBuffering();
        FillOutputs();
        Update();
        ASSERT_EQ(GetState(), State::FINISHING_BUFFERING);
    }

    // What the decoders have put into their output queues.
    struct Outputs {
        uint32_t pictures;
        bool videoFinished;
        uint32_t pcmFrames;
        bool audioFinished;
    };
    void QueueOutputs(const Outputs& outputs, uint64_t firstPictureTime) {
        for (uint32_t i = 0; i < outputs.pictures; ++i)
            VideoDecoder()->PushPicture(firstPictureTime + i * kPictureInterval);
        if (outputs.videoFinished) VideoDecoder()->GetFrameQueue()->Finish();
        for (uint32_t i = 0; i < outputs.pcmFrames; ++i) AudioDecoder()->PushSamples(0);
        if (outputs.audioFinished) AudioDecoder()->GetFrameQueue()->Finish();
    }

    std::vector<uint64_t> QueuedPictureTimes() {
        std::vector<uint64_t> times;
        FrameQueue<VideoFrame>& queue = *VideoDecoder()->GetFrameQueue();
        for (uint32_t i = 0; i < queue.GetCount(); ++i) times.push_back(queue.Peek(i)->timestamp);
        return times;
    }

    static double Statistic(const char* name) { return VireRuntime::StatisticValue(name); }
};

std::vector<std::string> LogTexts() {
    std::vector<std::string> texts;
    for (const VireRuntime::LogLine& line : VireRuntime::LogLines()) {
        if (line.facility != "_videoplayer") continue;
        EXPECT_EQ(line.channel, "Main");
        EXPECT_EQ(line.type, 0);
        EXPECT_EQ(line.flags, 0);
        texts.push_back(line.text);
    }
    return texts;
}

const char* const kLogBuffering = "VideoController: starting buffering because audio/video queues are running low on frames";
const char* const kLogFollowUp = "VideoController: starting buffering followup pause";
const char* const kLogResuming = "VideoController: resuming playback after buffering";
const char* const kLogFinished = "VideoController: playback is finished";

// --- construction and the components it creates -------------------------------------------

TEST_F(VideoControllerTest, ParserIsAskedForAudioOnlyWithASink) {
    struct Case {
        bool withSink;
        uint32_t wantedTracks;
    };
    for (const Case& c : {Case{true, 3}, Case{false, 2}}) {
        SCOPED_TRACE(c.withSink ? "with sink" : "without sink");
        Create(c.withSink);
        EXPECT_EQ(GetState(), State::PARSING_METADATA);
        EXPECT_EQ(Parser().wantedTracks, c.wantedTracks);
        EXPECT_EQ(Parser().stream, Stream());
        EXPECT_EQ(Parser().audioTrackIndex, kAudioTrackIndex);
        EXPECT_FALSE(Parser().looped);
        EXPECT_EQ(controller->GetParser(), TheWorld().parser);
        Destroy();
    }
}

TEST_F(VideoControllerTest, DecodersAndSinkGetTheParsersMetadataAndQueues) {
    StartPlayback(true);
    EXPECT_EQ(VideoDecoder()->metadata, &Parser().videoMetadata);
    EXPECT_EQ(VideoDecoder()->packets, &Parser().VideoPackets());
    EXPECT_EQ(AudioDecoder()->metadata, &Parser().audioMetadata);
    EXPECT_EQ(AudioDecoder()->packets, &Parser().AudioPackets());
    EXPECT_EQ(sink.startCount, 1u);
    EXPECT_EQ(sink.metadata, &Parser().audioMetadata);
    EXPECT_EQ(sink.queue, AudioDecoder()->GetFrameQueue());
    EXPECT_FALSE(Parser().AudioPackets().IsClosed());
    EXPECT_FALSE(Parser().VideoPackets().IsClosed());
}

TEST_F(VideoControllerTest, NoDecoderIsMadeBeforeTheMetadataIsReady) {
    Create(true);
    for (int i = 0; i < 3; ++i) Update();
    EXPECT_EQ(VideoDecoder(), nullptr);
    EXPECT_EQ(AudioDecoder(), nullptr);
    EXPECT_EQ(controller->GetCurrentFrame(), nullptr);
}

// A sink without an audio decoder is given up: the wall clock takes over its pauses, and the
// sink is never started.
TEST_F(VideoControllerTest, SinkWithoutAudioDecoderIsNeverStarted) {
    for (const MediaSetup& media : {MediaSetup{true, false, true, true}, MediaSetup{true, true, true, false}}) {
        SCOPED_TRACE(media.audioTrack ? "audio refused" : "no audio track");
        Create(true, media);
        Pause();
        MetadataReady();
        Update();  // the harness checks the pauses moved: sink 0, wall clock 2
        EXPECT_EQ(sink.GetPauseDepth(), 0);
        EXPECT_EQ(controller->GetClockPauseDepth(), 2);
        FillOutputs();
        FillPackets();
        Update();
        Resume();
        ASSERT_EQ(GetState(), State::PLAYING);
        AdvanceMs(25);
        EXPECT_EQ(MediaTime(), 25 * kMs);
        EXPECT_EQ(sink.startCount, 0u);
        Destroy();
        EXPECT_EQ(sink.stopCount, 0u);
    }
}

// --- a refused codec's packet queue --------------------------------------------------------

// Nobody reads a refused track's packets: its queue is closed, so the reader discards them
// instead of waiting on a full queue, and a seek's flush does not reopen it. Being closed, it
// always counts as full, so only the queue still read tells whether the reader is ahead.
TEST_F(VideoControllerTest, RefusedCodecsPacketQueueIsClosedForGood) {
    struct Case {
        const char* name;
        MediaSetup media;
        bool audioRefused;
    };
    const Case cases[] = {
        {"audio refused", MediaSetup{true, true, true, false}, true},
        {"video refused", MediaSetup{true, true, false, true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Create(true, c.media);
        MetadataReady();
        Update();
        FrameQueue<IEncodedFrame>& refused = c.audioRefused ? Parser().AudioPackets() : Parser().VideoPackets();
        FrameQueue<IEncodedFrame>& read = c.audioRefused ? Parser().VideoPackets() : Parser().AudioPackets();
        EXPECT_TRUE(refused.IsClosed());
        EXPECT_FALSE(read.IsFinished());
        refused.Push(NOX_NEW(FakePacket, "FakePacket", 0));
        EXPECT_EQ(refused.GetCount(), 0u);
        FillOutputs();
        Update();
        EXPECT_EQ(GetState(), State::INITIAL_BUFFERING);
        FillPackets();
        Update();
        ASSERT_EQ(GetState(), State::PLAYING);
        Seek(3000 * kMs);
        EXPECT_TRUE(refused.IsFinished());
        EXPECT_FALSE(read.IsFinished());
        Destroy();
    }
}

// A track that cannot be decoded is reported while the other one plays: a codec no decoder takes
// as CodecUnsupported, a decoder that fails as it is made (its thread cannot start) with its own
// error, kept out of playback. A decoder that merely could not be had is not reported.
TEST_F(VideoControllerTest, ATrackThatCannotBeDecodedIsReportedWhileTheOtherPlays) {
    struct Case {
        const char* name;
        MediaSetup media;
        uint32_t videoCodec;
        int videoDecoderError;
        PlaybackErrors expected;
    };
    const Case cases[] = {
        {"audio codec refused", MediaSetup{true, true, true, false}, VideoCodecVP8, 0, {0, CodecUnsupported, 0}},
        {"video codec refused", MediaSetup{true, true, false, true}, VideoCodecNone, 0, {0, 0, CodecUnsupported}},
        {"video decoder not had", MediaSetup{true, true, false, true}, VideoCodecVP8, 0, {0, 0, 0}},
        {"video thread not started", kFullMedia, VideoCodecVP8, CodecThreadStartFailed,
         {0, 0, CodecThreadStartFailed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TheWorld().videoDecoderError = c.videoDecoderError;
        Create(true, c.media);
        Parser().videoMetadata.codec = c.videoCodec;
        MetadataReady();
        Update();
        const PlaybackErrors errors = controller->GetErrors();
        EXPECT_EQ(errors.container, c.expected.container);
        EXPECT_EQ(errors.audio, c.expected.audio);
        EXPECT_EQ(errors.video, c.expected.video);
        if (c.videoDecoderError != 0) {
            EXPECT_TRUE(Parser().VideoPackets().IsClosed());
            EXPECT_EQ(controller->GetCurrentFrameMutex(), nullptr);  // kept out of playback
        }
        FillOutputs();
        FillPackets();
        Update();
        EXPECT_EQ(GetState(), State::PLAYING);
        Destroy();
        TheWorld().videoDecoderError = 0;
    }
}

// No track of a kind asked for (audio only, without a sink): nothing to play, DONE at once.
TEST_F(VideoControllerTest, NothingToPlayIsDoneInTheUpdateThatSeesTheMetadata) {
    Create(false, MediaSetup{false, true, true, true});
    Update();
    EXPECT_EQ(GetState(), State::PARSING_METADATA);
    MetadataReady();
    Update();
    EXPECT_EQ(GetState(), State::DONE);
    PlaybackErrors errors = controller->GetErrors();
    EXPECT_EQ(errors.container + errors.audio + errors.video, 0);
}

// Without an audio decoder the video packets alone hold the reader back, as in media without
// an audio track; while audio was demuxed they had no limit.
TEST_F(VideoControllerTest, RefusedAudioGivesTheVideoPacketsTheirLimit) {
    Create(true, MediaSetup{true, true, true, false});
    FillPacketQueue(Parser().VideoPackets(), FakeParser::kVideoPacketsWithoutAudio);
    ASSERT_FALSE(Parser().VideoPackets().IsFull());
    Parser().VideoPackets().Flush();
    MetadataReady();
    Update();
    FillPacketQueue(Parser().VideoPackets(), FakeParser::kVideoPacketsWithoutAudio);
    EXPECT_TRUE(Parser().VideoPackets().IsFull());
    EXPECT_EQ(Parser().VideoPackets().GetCount(), FakeParser::kVideoPacketsWithoutAudio);
}

// --- initial buffering and running low -----------------------------------------------------

// When the initial buffering may end: both outputs full (a finished queue counts as full) and
// the reader ahead (the audio packets span 30 s, or else the video packets are full).
TEST_F(VideoControllerTest, InitialBufferingWaitsForOutputsAndReader) {
    struct Case {
        const char* name;
        Outputs outputs;
        uint32_t audioPackets;  // one second apart
        bool audioPacketsFinished;
        bool videoPacketsFinished;
        State expected;
    };
    const Case cases[] = {
        {"everything full", {5, false, 30, false}, 31, false, false, State::PLAYING},
        {"one picture short", {4, false, 30, false}, 31, false, false, State::INITIAL_BUFFERING},
        {"one audio frame short", {5, false, 29, false}, 31, false, false, State::INITIAL_BUFFERING},
        {"outputs finished early", {2, true, 3, true}, 31, false, false, State::PLAYING},
        {"audio packets span 29 s", {5, false, 30, false}, 30, false, false, State::INITIAL_BUFFERING},
        {"audio packets finished", {5, false, 30, false}, 3, true, false, State::PLAYING},
        {"video packets finished", {5, false, 30, false}, 3, false, true, State::PLAYING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Create(true);
        MetadataReady();
        Update();
        QueueOutputs(c.outputs, 0);
        FillPacketQueue(Parser().AudioPackets(), c.audioPackets);
        FillPacketQueue(Parser().VideoPackets(), 30);
        if (c.audioPacketsFinished) Parser().AudioPackets().Finish();
        if (c.videoPacketsFinished) Parser().VideoPackets().Finish();
        Update();
        EXPECT_EQ(GetState(), c.expected);
        Destroy();
    }
}

TEST_F(VideoControllerTest, QueuesRunLowWhenNoPictureOrFewerThanTenAudioFramesAreLeft) {
    struct Case {
        const char* name;
        Outputs outputs;
        State expected;
    };
    const Case cases[] = {
        {"no picture", {0, false, 30, false}, State::BUFFERING},
        {"no picture, video finished", {0, true, 30, false}, State::PLAYING},
        {"nine audio frames", {1, false, 9, false}, State::BUFFERING},
        {"ten audio frames", {1, false, 10, false}, State::PLAYING},
        {"no audio, audio finished", {1, false, 0, true}, State::PLAYING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartPlayback(true);
        DrainOutputs();
        QueueOutputs(c.outputs, 1000 * kMs);  // pictures still to come
        Update();
        EXPECT_EQ(GetState(), c.expected);
        Destroy();
    }
}

// Without audio the picture on screen stays queued, so a starved video decoder leaves exactly
// that one picture: the queue runs low then, and the clock stops instead of running past
// pictures still to come. With audio, late pictures are skipped instead.
TEST_F(VideoControllerTest, WithoutAudioTheVideoQueueRunsLowWhenOnlyThePictureOnScreenIsLeft) {
    struct Case {
        const char* name;
        bool withSink;
        MediaSetup media;
        uint32_t pictures;
        bool videoFinished;
        State expected;
    };
    const MediaSetup videoOnly{true, false, true, true};
    const MediaSetup audioRefused{true, true, true, false};
    const Case cases[] = {
        {"no sink, one picture", false, kFullMedia, 1, false, State::BUFFERING},
        {"no sink, two pictures", false, kFullMedia, 2, false, State::PLAYING},
        {"no sink, last picture of the stream", false, kFullMedia, 1, true, State::PLAYING},
        {"sink, video-only media, one picture", true, videoOnly, 1, false, State::BUFFERING},
        {"sink, audio refused, one picture", true, audioRefused, 1, false, State::BUFFERING},
        {"sink and audio, one picture", true, kFullMedia, 1, false, State::PLAYING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartPlayback(c.withSink, c.media);
        AdvanceMs(100);  // the pictures at 0, 40 and 80 ms are due
        Update();
        ASSERT_EQ(GetState(), State::PLAYING);
        DrainOutputs();
        const bool audio = AudioDecoder() != nullptr;
        // A picture due now and, with two, one still beyond the half tick (25 ms) ahead.
        QueueOutputs(Outputs{c.pictures, c.videoFinished, audio ? 30u : 0u, false}, 90 * kMs);
        Update();
        EXPECT_EQ(GetState(), c.expected);
        Destroy();
    }
}

// --- releasing due pictures -----------------------------------------------------------------

// At a tick with media time t the newest picture due by t + h is current, h being half the
// measured tick interval (at most 25 ms): every picture is shown at the tick nearest its time,
// and several go in one step when a tick passes them all.
TEST_F(VideoControllerTest, CurrentPictureIsTheNewestDueByHalfATickAhead) {
    struct Case {
        const char* name;
        uint64_t tickMs;
        std::vector<uint64_t> currentMs;  // after each tick, pictures every 40 ms from 0
    };
    const Case cases[] = {
        {"30 ms ticks, 15 ms ahead", 30, {40, 40, 80, 120, 160}},
        {"20 ms ticks, 10 ms ahead", 20, {0, 40, 40, 80, 80, 120}},
        {"100 ms ticks, capped at 25 ms ahead", 100, {120}},
    };
    for (const Case& c : cases) {
        for (bool withSink : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (withSink ? ", sink clock" : ", wall clock"));
            StartPlayback(withSink);
            ASSERT_EQ(controller->GetCurrentFrame()->timestamp, 0u) << "before any interval is known";
            std::vector<uint64_t> current;
            for (size_t i = 0; i < c.currentMs.size(); ++i) {
                AdvanceMs(c.tickMs);
                Update();
                current.push_back(controller->GetCurrentFrame()->timestamp / kMs);
                if (VideoDecoder()->GetFrameQueue()->GetCount() < 2) VideoDecoder()->FillPictures(200 * kMs);
            }
            EXPECT_EQ(current, c.currentMs);
            Destroy();
        }
    }
}

// The interval is the median of the last ticks: one late tick does not widen the look ahead, one
// early tick does not narrow it, and updates without time passing (several in one tick) are not
// ticks.
TEST_F(VideoControllerTest, OneLateTickDoesNotMoveTheLookAhead) {
    StartPlayback(false);
    for (int i = 0; i < 4; ++i) {
        AdvanceMs(10);  // 5 ms ahead
        Update();
        Update();
    }
    EXPECT_EQ(controller->GetCurrentFrame()->timestamp, 40 * kMs);
    AdvanceMs(74);  // 114 ms: with this interval alone 120 would be due
    Update();
    EXPECT_EQ(controller->GetCurrentFrame()->timestamp, 80 * kMs);
    AdvanceMs(1);  // 115 ms: with this interval alone 120 would not be due yet
    Update();
    EXPECT_EQ(controller->GetCurrentFrame()->timestamp, 120 * kMs);
}

// A released picture that was never the current one at the end of a step was passed over: it is
// counted as dropped, beside the decoder's own counts.
TEST_F(VideoControllerTest, StatisticsAddPicturesPassedOverToTheDecodersCounts) {
    StartPlayback(true);
    VideoDecoder()->counts = VideoDecoderCounts{7, 9, 3, 1};
    AdvanceMs(100);  // 125 ms ahead: 0 was shown, 40 and 80 are passed over, 120 is current
    Update();
    EXPECT_EQ(VideoDecoder()->releasedTimestamps, (std::vector<uint64_t>{0, 40 * kMs, 80 * kMs}));
    const PlaybackStatistics statistics = controller->GetStatistics();
    EXPECT_EQ(statistics.parsed, 7u);
    EXPECT_EQ(statistics.decoded, 9u);
    EXPECT_EQ(statistics.presented, 0u);
    EXPECT_EQ(statistics.dropped, 3u + 2u);
    EXPECT_EQ(statistics.corrupted, 1u);
    Destroy();

    StartPlayback(true, MediaSetup{false, true, true, true});
    EXPECT_EQ(controller->GetStatistics().decoded, 0u) << "no video decoder";
}

// The last picture of a finished stream leaves once its own time has come (not merely its time
// less the look ahead) and it has been the current picture for one step (so it is shown); the
// pictures ahead of it stay until their successor is due.
TEST_F(VideoControllerTest, LastPictureOfAFinishedStreamLeavesOnceDueAndShown) {
    for (bool withSink : {true, false}) {
        SCOPED_TRACE(withSink ? "sink clock" : "wall clock");
        Create(withSink);
        MetadataReady();
        Update();
        for (uint64_t time : {0 * kMs, 40 * kMs, 80 * kMs}) VideoDecoder()->PushPicture(time);
        VideoDecoder()->GetFrameQueue()->Finish();
        if (withSink) AudioDecoder()->FillSamples(0, true);
        FillPackets();
        Update();
        ASSERT_EQ(GetState(), State::PLAYING);
        for (int i = 0; i < 4; ++i) {
            AdvanceMs(15);  // 7.5 ms ahead
            Update();
        }
        EXPECT_EQ(QueuedPictureTimes(), (std::vector<uint64_t>{40 * kMs, 80 * kMs}));  // 60 ms
        AdvanceMs(15);  // 75 ms: the last picture becomes current, 5 ms early
        Update();
        ASSERT_NE(controller->GetCurrentFrame(), nullptr);
        EXPECT_EQ(controller->GetCurrentFrame()->timestamp, 80 * kMs);
        Update();  // shown, but its time has not come
        ASSERT_NE(controller->GetCurrentFrame(), nullptr);
        EXPECT_EQ(GetState(), State::PLAYING);
        AdvanceMs(15);  // 90 ms: now it leaves
        Update();
        EXPECT_EQ(VideoDecoder()->GetFrameQueue()->GetCount(), 0u);
        EXPECT_EQ(controller->GetCurrentFrame(), nullptr);
        EXPECT_EQ(GetState(), withSink ? State::PLAYING : State::DONE);
        if (withSink) {
            sink.finished = true;
            Update();
            EXPECT_EQ(GetState(), State::DONE);
        }
        Destroy();
    }
}

TEST_F(VideoControllerTest, NothingIsReleasedOrDecidedWhilePaused) {
    StartPlayback(true);
    VideoDecoder()->skipThresholds.clear();
    AdvanceMs(50);  // picture 0 is past, but no update ran before the pause
    Pause();
    EndStreams();
    sink.finished = true;
    Update();
    EXPECT_TRUE(VideoDecoder()->releasedTimestamps.empty());
    EXPECT_TRUE(VideoDecoder()->skipThresholds.empty());
    EXPECT_EQ(controller->GetCurrentFrame()->timestamp, 0u);
    EXPECT_EQ(GetState(), State::PLAYING);
    Resume();
    Update();
    EXPECT_EQ(VideoDecoder()->releasedTimestamps, std::vector<uint64_t>{0});
    EXPECT_EQ(VideoDecoder()->skipThresholds, std::vector<uint64_t>{0});
}

// --- skip threshold -------------------------------------------------------------------------

TEST_F(VideoControllerTest, SkipThresholdTrailsTheMediaTimeByFiftyMillisecondsOnlyWithBothDecoders) {
    StartPlayback(true);
    VideoDecoder()->skipThresholds.clear();
    AdvanceMs(30);
    Update();
    AdvanceMs(50);
    Update();
    EXPECT_EQ(VideoDecoder()->skipThresholds, (std::vector<uint64_t>{0, 30000000}));
    Destroy();

    // No audio decoder: no sink, or a sink whose audio codec was refused.
    struct Case {
        bool withSink;
        MediaSetup media;
    };
    for (const Case& c : {Case{false, kFullMedia}, Case{true, MediaSetup{true, true, true, false}}}) {
        StartPlayback(c.withSink, c.media);
        AdvanceMs(80);
        Update();
        EXPECT_TRUE(VideoDecoder()->skipThresholds.empty());
        Destroy();
    }
}

// --- seeking --------------------------------------------------------------------------------

// The latest seek wins: one made while the metadata is read waits for the decoders, one made
// while buffering for another replaces it, one after the end plays again from its target. Only
// a player that never played (its file could not be opened) has nothing to seek in.
TEST_F(VideoControllerTest, TheLatestSeekWinsInEveryStateThatHasSomethingToPlay) {
    Create(true);
    Seek(1000 * kMs);
    EXPECT_TRUE(Parser().seekTargets.empty());
    MetadataReady();
    Update();
    EXPECT_EQ(GetState(), State::INITIAL_BUFFERING);
    EXPECT_EQ(MediaTime(), 1000 * kMs);
    Seek(500 * kMs);
    EXPECT_EQ(GetState(), State::INITIAL_BUFFERING);
    EXPECT_EQ(MediaTime(), 500 * kMs);
    EXPECT_EQ(Parser().seekTargets, (std::vector<uint64_t>{1000 * kMs, 500 * kMs}));
    Destroy();

    StartPlayback(false);
    EndStreams();
    AdvanceMs(1000);
    Update();  // the last picture is current for one step
    Update();
    ASSERT_EQ(GetState(), State::DONE);
    Seek(1000 * kMs);
    EXPECT_EQ(GetState(), State::INITIAL_BUFFERING);
    EXPECT_EQ(MediaTime(), 1000 * kMs);
    EXPECT_EQ(Parser().seekTargets, std::vector<uint64_t>{1000 * kMs});
    Destroy();

    Create(true);
    ParserError(MetadataUnreadable);
    Update();
    ASSERT_EQ(GetState(), State::DONE);
    Seek(1000 * kMs);
    EXPECT_EQ(GetState(), State::DONE);
}

// From each state that allows a seek, paused or not: the parser seeks, both output queues are
// emptied into their pools, the media time is the target until playback resumes from it.
TEST_F(VideoControllerTest, SeekFromEachPlayingStateRebuffersAtTheTarget) {
    const State fromStates[] = {State::PLAYING, State::BUFFERING, State::FINISHING_BUFFERING};
    for (bool withSink : {true, false}) {
        for (State from : fromStates) {
            for (bool paused : {false, true}) {
                SCOPED_TRACE(std::string(withSink ? "sink, " : "no sink, ") + StateName(from) +
                             (paused ? ", paused" : ""));
                StartPlayback(withSink);
                AdvanceMs(30);
                Update();
                if (from == State::BUFFERING) EnterBuffering();
                if (from == State::FINISHING_BUFFERING) EnterFinishingBuffering();
                if (paused) Pause();
                const uint32_t startsBefore = sink.startCount;
                FillOutputs();  // whatever is queued must go
                const uint64_t target = 7000 * kMs;
                Seek(target);
                EXPECT_EQ(GetState(), State::INITIAL_BUFFERING);
                EXPECT_EQ(Parser().seekTargets, std::vector<uint64_t>{target});
                EXPECT_EQ(VideoDecoder()->GetFrameQueue()->GetCount(), 0u);
                EXPECT_EQ(AudioDecoder() != nullptr ? AudioDecoder()->GetFrameQueue()->GetCount() : 0u, 0u);
                EXPECT_EQ(controller->GetCurrentFrame(), nullptr);
                AdvanceMs(300);
                EXPECT_EQ(MediaTime(), target);
                FillOutputs();
                FillPackets();
                Update();
                ASSERT_EQ(GetState(), State::PLAYING);
                EXPECT_EQ(controller->GetCurrentFrame()->timestamp, target);
                if (paused) Resume();
                AdvanceMs(15);
                EXPECT_EQ(MediaTime(), target + 15 * kMs);
                EXPECT_EQ(sink.startCount - startsBefore, withSink ? 1u : 0u);
                Destroy();
            }
        }
    }
}

// The state timer is not restarted by a seek: the next initial-buffering figure covers the time
// since the last buffering phase began.
TEST_F(VideoControllerTest, SeekKeepsTheStateTimerRunning) {
    const double before = Statistic("VideoPlayer/initialBuffering");
    Create(false);
    MetadataReady();
    Update();
    AdvanceMs(100);
    FillOutputs();
    FillPackets();
    Update();
    ASSERT_EQ(GetState(), State::PLAYING);
    EXPECT_EQ(Statistic("VideoPlayer/initialBuffering") - before, 100.0);
    AdvanceMs(50);
    Seek(2000 * kMs);
    AdvanceMs(30);
    FillOutputs();
    FillPackets();
    Update();
    ASSERT_EQ(GetState(), State::PLAYING);
    EXPECT_EQ(Statistic("VideoPlayer/initialBuffering") - before, 100.0 + 180.0);
}

// --- buffering during playback --------------------------------------------------------------

TEST_F(VideoControllerTest, FollowUpPauseLastsTwoSecondsEvenWhenBufferingEndsAtOnce) {
    StartPlayback(true);
    AdvanceMs(30);
    Update();
    EnterBuffering();
    FillOutputs();
    Update();
    ASSERT_EQ(GetState(), State::FINISHING_BUFFERING);
    AdvanceMs(1999);
    Update();
    EXPECT_EQ(GetState(), State::FINISHING_BUFFERING);
    EXPECT_EQ(MediaTime(), 30 * kMs);
    AdvanceMs(1);
    Update();
    EXPECT_EQ(GetState(), State::PLAYING);
    AdvanceMs(5);
    EXPECT_EQ(MediaTime(), 35 * kMs);
}

// The end of the follow-up pause goes on into the playing step at once, which may buffer again.
TEST_F(VideoControllerTest, PlayingStepRunsInTheUpdateThatEndsTheFollowUpPause) {
    StartPlayback(false);
    EnterFinishingBuffering();
    DrainOutputs();
    VireRuntime::ClearLog();
    AdvanceMs(2000);
    Update();
    EXPECT_EQ(GetState(), State::BUFFERING);
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{kLogResuming, kLogBuffering}));
}

// --- statistics and log lines ---------------------------------------------------------------

TEST(VideoPlayerStatistics, EntriesExistFromModuleLoad) {
    struct Entry {
        const char* name;
        int type;
        const char* description;
    };
    const Entry entries[] = {
        {"VideoPlayer/initialBuffering", 0, "total initial buffering time in MS"},
        {"VideoPlayer/buffering", 0, "total during-playback buffering time in MS"},
        {"VideoPlayer/destructorTime", 3, "time to destroy a controller"},
    };
    for (const Entry& entry : entries) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(VireRuntime::StatisticType(entry.name), entry.type);
        EXPECT_EQ(VireRuntime::StatisticDescription(entry.name), entry.description);
    }
    EXPECT_STREQ(VideoPlayerStatistics::destructorTime.GetName(), "VideoPlayer/destructorTime");
}

// Whole milliseconds (truncated) of each buffering phase, added when the phase ends.
TEST_F(VideoControllerTest, BufferingTimesAreAddedInWholeMillisecondsWhenThePhaseEnds) {
    const double initialBefore = Statistic("VideoPlayer/initialBuffering");
    const double bufferingBefore = Statistic("VideoPlayer/buffering");
    Create(true);
    AdvanceMs(400);  // metadata time is not buffering time
    MetadataReady();
    Update();
    clock.AdvanceNs(1234 * kMs + 999999);
    FillOutputs();
    FillPackets();
    EXPECT_EQ(Statistic("VideoPlayer/initialBuffering"), initialBefore);
    Update();
    ASSERT_EQ(GetState(), State::PLAYING);
    EXPECT_EQ(Statistic("VideoPlayer/initialBuffering") - initialBefore, 1234.0);

    EnterBuffering();
    clock.AdvanceNs(777 * kMs + 500000);
    Update();
    EXPECT_EQ(Statistic("VideoPlayer/buffering"), bufferingBefore);
    FillOutputs();
    Update();
    ASSERT_EQ(GetState(), State::FINISHING_BUFFERING);
    EXPECT_EQ(Statistic("VideoPlayer/buffering") - bufferingBefore, 777.0);
    AdvanceMs(2000);
    Update();
    ASSERT_EQ(GetState(), State::PLAYING);
    EXPECT_EQ(Statistic("VideoPlayer/buffering") - bufferingBefore, 777.0);
    EXPECT_EQ(Statistic("VideoPlayer/initialBuffering") - initialBefore, 1234.0);
}

TEST_F(VideoControllerTest, LogsEachPlaybackTransitionOnce) {
    VireRuntime::ClearLog();
    StartPlayback(true);
    EXPECT_TRUE(LogTexts().empty());
    EnterBuffering();
    Update();
    EXPECT_EQ(LogTexts(), std::vector<std::string>{kLogBuffering});
    FillOutputs();
    Update();
    Update();
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{kLogBuffering, kLogFollowUp}));
    AdvanceMs(2000);
    Update();
    Update();
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{kLogBuffering, kLogFollowUp, kLogResuming}));
    EndStreams();
    sink.finished = true;
    AdvanceMs(1000);
    Update();
    Update();
    ASSERT_EQ(GetState(), State::DONE);
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{kLogBuffering, kLogFollowUp, kLogResuming, kLogFinished}));
}

// --- errors, the current picture, a missing parser ------------------------------------------

TEST_F(VideoControllerTest, ErrorsComeFromEachComponentThatExists) {
    Create(true);
    Parser().error = StreamCorrupt;
    PlaybackErrors errors = controller->GetErrors();
    EXPECT_EQ(errors.container, StreamCorrupt);
    EXPECT_EQ(errors.audio, 0);
    EXPECT_EQ(errors.video, 0);
    Parser().error = 0;
    MetadataReady();
    Update();
    AudioDecoder()->error = CodecUnsupported;
    VideoDecoder()->error = 7;
    errors = controller->GetErrors();
    EXPECT_EQ(errors.container, 0);
    EXPECT_EQ(errors.audio, CodecUnsupported);
    EXPECT_EQ(errors.video, 7);
}

// Damage met right after the metadata was published is no failure to open: the reader's thread
// may do both between the controller's reads of the two.
TEST_F(VideoControllerTest, DamageRightAfterTheMetadataStillPlays) {
    Create(true);
    ParserError(StreamCorrupt);
    Parser().publishesMetadataAsErrorIsRead = true;
    Update();
    EXPECT_EQ(GetState(), State::INITIAL_BUFFERING);
}

TEST_F(VideoControllerTest, CurrentPictureIsTheHeadOfTheVideoOutputOnceEnoughIsBuffered) {
    Create(true);
    MetadataReady();
    Update();
    FillOutputs();
    EXPECT_EQ(controller->GetCurrentFrame(), nullptr) << "initial buffering shows nothing";
    FillPackets();
    Update();
    ASSERT_EQ(GetState(), State::PLAYING);
    EXPECT_EQ(controller->GetCurrentFrame(), VideoDecoder()->GetFrameQueue()->Peek(0));
    EXPECT_EQ(VideoDecoder()->GetFrameQueue()->GetCount(), 5u) << "showing does not take it out";
    Destroy();

    StartPlayback(true, MediaSetup{false, true, true, true});
    EXPECT_EQ(controller->GetCurrentFrame(), nullptr) << "no video decoder";
}

TEST_F(VideoControllerTest, WithoutAParserEveryOperationIsSafe) {
    for (bool withSink : {true, false}) {
        SCOPED_TRACE(withSink ? "with sink" : "without sink");
        VireRuntime::FailAllocations("FakeParser", 1);
        Create(withSink);
        EXPECT_EQ(GetState(), State::DONE);
        EXPECT_EQ(controller->GetParser(), nullptr);
        Update();
        Pause();
        Seek(1000 * kMs);
        Resume();
        EXPECT_EQ(MediaTime(), 0u);
        EXPECT_EQ(controller->GetCurrentFrame(), nullptr);
        const PlaybackErrors errors = controller->GetErrors();
        EXPECT_EQ(errors.container, 0);
        EXPECT_EQ(errors.audio, 0);
        EXPECT_EQ(errors.video, 0);
        Destroy();
        EXPECT_EQ(TheWorld().events, (withSink ? std::vector<std::string>{"sink Stop"} : std::vector<std::string>{}));
        TheWorld().events.clear();
    }
}

// --- teardown -------------------------------------------------------------------------------

// Output queues closed, then the sink stopped, then the parser, then the components destroyed
// consumers first. Closed, not just finished: a seek marker passing during teardown makes a
// decoder flush its output queue, which must not reopen it, or the sink's or the conversion
// thread would wait in Pop for good.
TEST_F(VideoControllerTest, TeardownWakesEveryWorkerBeforeJoiningIt) {
    StartPlayback(true);
    Seek(1000 * kMs);  // markers would still be on their way
    FrameQueue<VideoFrame>* pictures = VideoDecoder()->GetFrameQueue();
    FrameQueue<PcmFrame>* samples = AudioDecoder()->GetFrameQueue();
    bool outputsStayFinished = false;
    TheWorld().onSinkStop = [&] {
        pictures->Flush();
        samples->Flush();
        outputsStayFinished = pictures->IsFinished() && samples->IsFinished();
        EXPECT_FALSE(Parser().AudioPackets().IsFinished()) << "the sink stops before the parser";
    };
    Destroy();
    EXPECT_TRUE(outputsStayFinished);
    EXPECT_EQ(TheWorld().events,
              (std::vector<std::string>{"sink Stop", "parser Stop", "audio decoder destroyed",
                                        "video decoder destroyed", "parser destroyed"}));
}

TEST_F(VideoControllerTest, TeardownWithoutSinkOrDecoders) {
    Create(false);
    Destroy();
    EXPECT_EQ(TheWorld().events, (std::vector<std::string>{"parser Stop", "parser destroyed"}));
}

// A sink may be given to another player later: teardown gives back every pause the controller
// still holds on it, in every state.
TEST_F(VideoControllerTest, TeardownHandsBackEveryPauseOnTheSink) {
    enum class Until { Parsing, InitialBuffering, Playing, Buffering, FinishingBuffering };
    for (Until until : {Until::Parsing, Until::InitialBuffering, Until::Playing, Until::Buffering,
                        Until::FinishingBuffering}) {
        for (bool paused : {false, true}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(until)) + (paused ? " paused" : ""));
            Create(true);
            if (until != Until::Parsing) {
                MetadataReady();
                Update();
            }
            if (until >= Until::Playing) {
                FillOutputs();
                FillPackets();
                Update();
            }
            if (until == Until::Buffering) EnterBuffering();
            if (until == Until::FinishingBuffering) EnterFinishingBuffering();
            if (paused) Pause();
            Destroy();  // checks the sink's pause depth is 0
        }
    }
}

// A newer player starts the sink: this one plays on without sound, on its wall clock from the
// position it last read, and its audio output no longer holds anything back; its teardown leaves
// the sink alone.
TEST_F(VideoControllerTest, ASinkTakenOverLeavesThePlayerPlayingSilentlyOnItsWallClock) {
    for (bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "playing");
        StartPlayback(true);
        AdvanceMs(300);
        EXPECT_EQ(MediaTime(), 300 * kMs);
        if (paused) Pause();
        TakeSinkOver();
        EXPECT_EQ(MediaTime(), 300 * kMs);
        EXPECT_TRUE(AudioDecoder()->GetFrameQueue()->IsClosed());
        AdvanceMs(200);
        EXPECT_EQ(MediaTime(), paused ? 300 * kMs : 500 * kMs);
        if (paused) Resume();
        AdvanceMs(100);
        EXPECT_EQ(MediaTime(), paused ? 400 * kMs : 600 * kMs);
        const uint32_t stopsBefore = sink.stopCount;
        controller.reset();
        EXPECT_EQ(sink.stopCount, stopsBefore) << "the teardown does not stop the other player's sink";
    }
}

// Targets past the duration land at its end, or in loop mode wrap around it; without a known
// duration the clock saturates instead of wrapping, unless the file loops: its target then wraps
// around the first pass, at once when the reader has measured the pass, or else as soon as it has
// (the reader wraps it then too).
TEST_F(VideoControllerTest, SeekTargetsPastTheDurationLandAtTheEndOrWrapInLoopMode) {
    const uint64_t duration = 3000 * kMs;
    const uint64_t pass = 2000 * kMs;
    struct Case {
        bool looped;
        uint64_t knownDuration;
        uint64_t loopLengthAtSeek;
        uint64_t target;
        uint64_t landing;
        uint64_t loopLengthLater;
        uint64_t landingLater;
    };
    const Case cases[] = {
        {false, duration, 0, ~uint64_t{0}, duration, 0, duration},
        {false, duration, 0, duration + 1, duration, 0, duration},
        {false, duration, 0, 1000 * kMs, 1000 * kMs, 0, 1000 * kMs},
        {true, duration, 0, ~uint64_t{0}, ~uint64_t{0} % duration, 0, ~uint64_t{0} % duration},
        {true, duration, 0, 7500 * kMs, 1500 * kMs, 0, 1500 * kMs},
        {false, 0, 0, ~uint64_t{0}, ~uint64_t{0}, 0, ~uint64_t{0}},
        {false, 0, pass, ~uint64_t{0}, ~uint64_t{0}, pass, ~uint64_t{0}},
        {true, 0, pass, ~uint64_t{0}, ~uint64_t{0} % pass, pass, ~uint64_t{0} % pass},
        {true, 0, 0, ~uint64_t{0}, ~uint64_t{0}, pass, ~uint64_t{0} % pass},
        {true, 0, 0, 4500 * kMs, 4500 * kMs, pass, 500 * kMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.target) + (c.looped ? " looped" : "") +
                     (c.knownDuration == 0 ? " without duration, pass " + std::to_string(c.loopLengthAtSeek) : ""));
        Create(false, kFullMedia, c.looped);
        Parser().duration = c.knownDuration;
        MetadataReady();
        Update();
        FillOutputs();
        FillPackets();
        Update();
        ASSERT_EQ(GetState(), State::PLAYING);
        Parser().loopLength = c.loopLengthAtSeek;
        Seek(c.target);
        EXPECT_EQ(Parser().seekTargets.back(), c.landing);
        EXPECT_EQ(MediaTime(), c.landing);
        Parser().loopLength = c.loopLengthLater;
        FillOutputs();
        FillPackets();
        Update();
        EXPECT_EQ(MediaTime(), c.landingLater);
        AdvanceMs(10);
        EXPECT_GE(MediaTime(), c.landingLater) << "no wrap past 2^64";
    }
}

TEST_F(VideoControllerTest, TeardownIsTimedAndZoned) {
    const double before = Statistic("VideoPlayer/destructorTime");
    StartPlayback(true);
    TheWorld().onSinkStop = [&] { clock.AdvanceMs(25); };
    Destroy();
    EXPECT_EQ(Statistic("VideoPlayer/destructorTime") - before, 25.0);
    const std::vector<std::string> zones = VireRuntime::Zones();
    EXPECT_NE(std::find(zones.begin(), zones.end(), "VideoPlayer/destructorTime"), zones.end());
}

}  // namespace

// --- thread affinity ------------------------------------------------------------------------

TEST(ThreadChecker, TellsTheCreationThreadFromAnyOther) {
    const ThreadChecker checker;
    EXPECT_TRUE(checker.IsOnCreationThread());
    bool onOtherThread = true;
    std::thread([&] { onOtherThread = checker.IsOnCreationThread(); }).join();
    EXPECT_FALSE(onOtherThread);
}

#if !defined(NDEBUG)
// Builds with assertions check that the controller is stepped and steered on its main thread.
using VideoControllerDeathTest = VideoControllerTest;
TEST_F(VideoControllerDeathTest, CallsFromAnotherThreadAreCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StartPlayback(true);
    EXPECT_DEATH(std::thread([&] { controller->Update(); }).join(), "IsOnCreationThread");
    EXPECT_DEATH(std::thread([&] { controller->Seek(0); }).join(), "IsOnCreationThread");
}
#endif
