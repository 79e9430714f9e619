// The controller's state machine walked through scripted scenarios: each step is one action of
// the player, the reader, the decoders, the sink or the clock, followed by the state (and where
// it matters the media time) it must leave behind. The harness checks the pause bookkeeping
// after every step and the sink's release at the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ControllerHarness.h"
#include "VireRuntimeControl.h"

namespace {

using namespace ControllerFakes;

enum class Act {
    Update,
    MetadataReady,
    ParserError,
    FillPackets,
    FillOutputs,
    DrainOutputs,
    EndStreams,
    SinkFinished,
    Pause,
    Resume,
    Seek,     // arg: target in ns
    Advance,  // arg: ms
};

constexpr uint64_t kAnyTime = UINT64_MAX;

struct Step {
    Act act;
    uint64_t arg;
    State expected;
    uint64_t mediaTime;  // kAnyTime: not checked
};

using Steps = std::vector<Step>;

Step Do(Act act, State expected, uint64_t mediaTime = kAnyTime) { return Step{act, 0, expected, mediaTime}; }
Step Advance(uint64_t ms, State expected, uint64_t mediaTime = kAnyTime) {
    return Step{Act::Advance, ms, expected, mediaTime};
}
Step SeekTo(uint64_t target, State expected, uint64_t mediaTime = kAnyTime) {
    return Step{Act::Seek, target, expected, mediaTime};
}

Steps Join(std::initializer_list<Steps> parts) {
    Steps all;
    for (const Steps& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

constexpr State kParsing = State::PARSING_METADATA;
constexpr State kInitial = State::INITIAL_BUFFERING;
constexpr State kPlaying = State::PLAYING;
constexpr State kBuffering = State::BUFFERING;
constexpr State kFinishing = State::FINISHING_BUFFERING;
constexpr State kDone = State::DONE;

// The player pauses while the metadata is read and resumes once playback has begun: the clock
// must start only then. Ends playing at 30 ms.
Steps ToPlaying() {
    return {
        Do(Act::Update, kParsing),
        Do(Act::Pause, kParsing),
        Do(Act::Update, kParsing),
        Do(Act::MetadataReady, kParsing),
        Do(Act::Update, kInitial, 0),
        Do(Act::FillOutputs, kInitial),
        Do(Act::Update, kInitial),  // the reader is not ahead yet
        Do(Act::FillPackets, kInitial),
        Do(Act::Update, kPlaying, 0),
        Advance(100, kPlaying, 0),  // still paused by the player
        Do(Act::Update, kPlaying, 0),
        Do(Act::Resume, kPlaying, 0),
        Advance(30, kPlaying, 30 * kMs),
        Do(Act::Update, kPlaying, 30 * kMs),
    };
}

Steps StartBuffering() { return {Do(Act::DrainOutputs, kPlaying), Do(Act::Update, kBuffering, 30 * kMs)}; }

Steps StartFinishingBuffering() {
    return {
        Advance(500, kBuffering, 30 * kMs),
        Do(Act::Update, kBuffering, 30 * kMs),
        Do(Act::FillOutputs, kBuffering),
        Do(Act::Update, kFinishing, 30 * kMs),
    };
}

// The follow-up pause lasts 2 s, then the clock runs again.
Steps EndFinishingBuffering() {
    return {
        Advance(1999, kFinishing, 30 * kMs),
        Do(Act::Update, kFinishing, 30 * kMs),
        Advance(1, kFinishing, 30 * kMs),
        Do(Act::Update, kPlaying, 30 * kMs),
        Advance(10, kPlaying, 40 * kMs),
        Do(Act::Update, kPlaying, 40 * kMs),
    };
}

// A seek re-buffers at the target: the seek emptied the decoders' and the reader's queues. The
// latest seek wins: one made while buffering for an earlier one replaces it.
Steps SeekAndRebuffer(uint64_t target) {
    return {
        SeekTo(target + 1000 * kMs, kInitial, target + 1000 * kMs),
        SeekTo(target, kInitial, target),
        Advance(100, kInitial, target),
        Do(Act::Update, kInitial, target),
        Do(Act::FillOutputs, kInitial),
        Do(Act::Update, kInitial, target),
        Do(Act::FillPackets, kInitial),
        Do(Act::Update, kPlaying, target),
        Advance(20, kPlaying, target + 20 * kMs),
        Do(Act::Update, kPlaying),
    };
}

// Without a sink the last picture's release ends playback, one step after it became current;
// the media time stands from then on, and a seek after the end plays again from its target.
Steps EndOnWallClock() {
    return {
        Do(Act::EndStreams, kPlaying),
        Advance(1000, kPlaying),
        Do(Act::Update, kPlaying),
        Do(Act::Update, kDone),
        Advance(10, kDone),
        Do(Act::Update, kDone),
        SeekTo(0, kInitial, 0),
        Do(Act::Update, kInitial, 0),
    };
}

// With a sink the end waits for its last sample.
Steps EndOnSink() {
    return {
        Do(Act::EndStreams, kPlaying),
        Advance(1000, kPlaying),
        Do(Act::Update, kPlaying),
        Do(Act::SinkFinished, kPlaying),
        Do(Act::Update, kDone),
        SeekTo(0, kInitial, 0),
        Do(Act::Update, kInitial, 0),
    };
}

struct Scenario {
    std::string name;
    bool withSink;
    MediaSetup media;
    Steps steps;
    uint32_t initialPictures = 0;
    uint32_t initialPcmFrames = 0;
    bool parserAllocationFails = false;
};

std::ostream& operator<<(std::ostream& out, const Scenario& scenario) { return out << scenario.name; }

MediaSetup Media(bool videoTrack, bool audioTrack, bool acceptVideo, bool acceptAudio) {
    return MediaSetup{videoTrack, audioTrack, acceptVideo, acceptAudio};
}

// Every playable combination of sink and decoders, each through every path of the machine.
std::vector<Scenario> PlayableScenarios() {
    struct Setup {
        const char* name;
        bool withSink;
        MediaSetup media;
        bool sinkEnds;
    };
    const Setup setups[] = {
        {"SinkVideoAudio", true, Media(true, true, true, true), true},
        {"SinkVideoUnsupportedAudio", true, Media(true, true, true, false), false},
        {"SinkVideoWithoutAudioTrack", true, Media(true, false, true, true), false},
        {"SinkAudioWithoutVideoTrack", true, Media(false, true, true, true), true},
        {"SinkAudioUnsupportedVideo", true, Media(true, true, false, true), true},
        {"NoSinkVideo", false, Media(true, true, true, true), false},
    };
    std::vector<Scenario> scenarios;
    for (const Setup& setup : setups) {
        const Steps end = setup.sinkEnds ? EndOnSink() : EndOnWallClock();
        const std::string name = setup.name;
        scenarios.push_back({name + "_Tour", setup.withSink, setup.media,
                             Join({ToPlaying(), StartBuffering(), StartFinishingBuffering(), EndFinishingBuffering(),
                                   SeekAndRebuffer(10000 * kMs), end})});
        scenarios.push_back({name + "_SeekWhileBuffering", setup.withSink, setup.media,
                             Join({ToPlaying(), StartBuffering(), SeekAndRebuffer(5000 * kMs), end})});
        scenarios.push_back({name + "_SeekWhileFinishingBuffering", setup.withSink, setup.media,
                             Join({ToPlaying(), StartBuffering(), StartFinishingBuffering(),
                                   SeekAndRebuffer(5000 * kMs), end})});
    }
    return scenarios;
}

std::vector<Scenario> EdgeScenarios() {
    const MediaSetup full = Media(true, true, true, true);
    const Steps parserError = {
        Do(Act::Update, kParsing), Do(Act::Pause, kParsing),      Do(Act::ParserError, kParsing),
        Do(Act::Update, kDone),  // a file that cannot be opened ends    SeekTo(1000 * kMs, kDone),     Do(Act::Resume, kDone),
        Do(Act::Update, kDone),    Do(Act::Pause, kDone),
    };
    const Steps noParser = {
        Do(Act::Update, kDone), Do(Act::Pause, kDone),   SeekTo(1000 * kMs, kDone),
        Advance(100, kDone, 0), Do(Act::Resume, kDone),  Do(Act::Update, kDone),
    };
    // A seek made while the metadata is read is carried out once the decoders exist; a newer one
    // replaces it.
    const Steps seekBeforeMetadata = {
        Do(Act::Update, kParsing),       SeekTo(3000 * kMs, kParsing), SeekTo(2000 * kMs, kParsing),
        Do(Act::MetadataReady, kParsing), Do(Act::Update, kInitial, 2000 * kMs),
        Do(Act::FillOutputs, kInitial),  Do(Act::FillPackets, kInitial), Do(Act::Update, kPlaying, 2000 * kMs),
        Advance(10, kPlaying, 2010 * kMs),
    };
    // Every track refused: nothing to buffer and nothing to play, all in one update.
    const Steps nothingToPlay = {Do(Act::MetadataReady, kParsing), Do(Act::Update, kDone)};
    const Steps nothingToPlayPaused = {
        Do(Act::Pause, kParsing), Do(Act::MetadataReady, kParsing), Do(Act::Update, kPlaying),
        Do(Act::Update, kPlaying),  // no end while paused
        Do(Act::Resume, kPlaying),  Do(Act::Update, kDone),
    };
    // Decoders whose output is full at once: metadata, initial buffering and playback in one update.
    const Steps prefilled = {
        Do(Act::FillPackets, kParsing), Do(Act::MetadataReady, kParsing), Do(Act::Update, kPlaying, 0),
        Advance(10, kPlaying, 10 * kMs),
    };
    // A paused player neither buffers nor ends; the follow-up pause still runs out meanwhile.
    const Steps pausedPlayback = Join({
        ToPlaying(),
        {
            Do(Act::Pause, kPlaying, 30 * kMs),
            Do(Act::DrainOutputs, kPlaying),
            Do(Act::Update, kPlaying),
            Advance(100, kPlaying, 30 * kMs),
            Do(Act::Update, kPlaying),
            Do(Act::Resume, kPlaying),
            Do(Act::Update, kBuffering),
            Do(Act::FillOutputs, kBuffering),
            Do(Act::Update, kFinishing),
            Do(Act::Pause, kFinishing),
            Advance(2000, kFinishing, 30 * kMs),
            Do(Act::Update, kPlaying, 30 * kMs),
            Advance(100, kPlaying, 30 * kMs),
            Do(Act::EndStreams, kPlaying),
            Do(Act::SinkFinished, kPlaying),
            Do(Act::Update, kPlaying),
            Do(Act::Resume, kPlaying, 30 * kMs),
            Advance(1000, kPlaying, 1030 * kMs),
            Do(Act::Update, kPlaying),  // the last picture is current for one step
            Do(Act::Update, kDone),
        },
    });
    std::vector<Scenario> scenarios = {
        {"SinkParserError", true, full, parserError},
        {"NoSinkParserError", false, full, parserError},
        {"SinkNoParser", true, full, noParser},
        {"NoSinkNoParser", false, full, noParser},
        {"SinkEveryCodecRefused", true, Media(true, true, false, false), nothingToPlay},
        {"SinkEveryCodecRefusedPaused", true, Media(true, true, false, false), nothingToPlayPaused},
        {"NoSinkVideoRefused", false, Media(true, true, false, true), nothingToPlay},
        // Media without any track that was asked for has nothing to play either.
        {"SinkWithoutTracks", true, Media(false, false, true, true), nothingToPlay},
        {"NoSinkWithoutVideoTrack", false, Media(false, true, true, true), nothingToPlay},
        {"SinkPrefilledPipeline", true, full, prefilled, 5, 30},
        {"NoSinkPrefilledPipeline", false, full, prefilled, 5, 0},
        {"SinkPausedPlayback", true, full, pausedPlayback},
        {"SinkSeekBeforeMetadata", true, full, seekBeforeMetadata},
        {"NoSinkSeekBeforeMetadata", false, full, seekBeforeMetadata},
    };
    scenarios[2].parserAllocationFails = true;
    scenarios[3].parserAllocationFails = true;
    return scenarios;
}

class ControllerScenario : public ControllerHarness, public ::testing::WithParamInterface<Scenario> {
protected:
    void Run(const Step& step) {
        switch (step.act) {
            case Act::Update: Update(); break;
            case Act::MetadataReady: MetadataReady(); break;
            case Act::ParserError: ParserError(MetadataUnreadable); break;
            case Act::FillPackets: FillPackets(); break;
            case Act::FillOutputs: FillOutputs(); break;
            case Act::DrainOutputs: DrainOutputs(); break;
            case Act::EndStreams: EndStreams(); break;
            case Act::SinkFinished: sink.finished = true; break;
            case Act::Pause: Pause(); break;
            case Act::Resume: Resume(); break;
            case Act::Seek: Seek(step.arg); break;
            case Act::Advance: AdvanceMs(step.arg); break;
        }
    }
};

TEST_P(ControllerScenario, FollowsEveryStep) {
    const Scenario& scenario = GetParam();
    TheWorld().initialPictures = scenario.initialPictures;
    TheWorld().initialPcmFrames = scenario.initialPcmFrames;
    if (scenario.parserAllocationFails) VireRuntime::FailAllocations("FakeParser", 1);
    Create(scenario.withSink, scenario.media);
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
        const Step& step = scenario.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        Run(step);
        ASSERT_EQ(GetState(), step.expected);
        if (step.mediaTime != kAnyTime) {
            EXPECT_EQ(MediaTime(), step.mediaTime);
        }
    }
    Destroy();
}

std::string ScenarioName(const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Playable, ControllerScenario, ::testing::ValuesIn(PlayableScenarios()), ScenarioName);
INSTANTIATE_TEST_SUITE_P(Edge, ControllerScenario, ::testing::ValuesIn(EdgeScenarios()), ScenarioName);

}  // namespace
