// Allocation failures during playback on the real pipeline, for every tag the module allocates
// with: the first allocation of the tag fails, or one in steady state (armed while playing,
// before a seek). Nothing crashes or hangs, nothing leaks, and the playback ends as stated for
// that failure: a player without controller is inert, one without parser is done at once, a
// parser without its queues or thread reports the file unreadable, a refused decoder leaves its
// track out, and a lost packet, picture or PCM frame costs only itself. Each case prints whether
// the armed failure was reached (steady state, with frames recycled, may allocate none).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "HardeningSupport.h"
#include "VireWeak.h"

namespace {

using namespace Hardening;
using TestSupport::ManualClock;

constexpr const char* kFixture = "vp8_vorbis.webm";  // VP8 + Vorbis, 2 s
constexpr const char* kOpusFixture = "vp8_opus.webm";  // VP8 + Opus, 2 s
constexpr const char* kAv1Fixture = "av1_opus.webm";    // AV1 + Opus, 2 s
constexpr const char* kAv1GreyFixture = "av1_gray.webm";  // AV1 monochrome, 1 s, no sound
constexpr uint64_t kSeekTargetNs = 1000000000;
constexpr int kGuardTicks = 1500;  // 30 s of media time for a 2 s file: a guard against a hang

const char* const kUnreadable = "video stream is invalid (could not read metadata)";
// Not a tag: the system refuses the next thread asked of it (NoxThread::RefuseNextStarts), once
// the threads already asked for are made.
const char* const kRefusedThread = "RefusedThread";

bool IsRefusal(const char* tag) { return std::strcmp(tag, kRefusedThread) == 0; }

uint32_t FailuresLeft(const char* tag) {
    return IsRefusal(tag) ? NoxThread::RefusalsLeft() : VireRuntime::PendingFailures(tag);
}

// When the failure is armed.
enum class Arm {
    BeforeInitialize,  // the first allocation of the tag, wherever the playback makes it
    AfterMetadata,     // the metadata is read; the decoders are made on the next tick
    BeforePlaying,     // the decoders run; the sink starts when playback begins
    WhilePlaying,      // steady state, followed by a seek
    Reinitialize,      // while playing, the player is initialized again on its stream
};

enum class Ending {
    Inert,       // no controller: state 0, and the tick says so
    DoneAtOnce,  // no parser: DONE at the first tick, no error, no duration
    Error,       // the error text below
    Done,        // DONE without an error
};

enum class Amount { None, Some, Any };

struct FailureCase {
    const char* tag;
    Arm arm;
    SinkKind sink;
    Ending ending;
    const char* error;  // Ending::Error
    Amount pictures;
    Amount sound;
    // Whether the failure must have happened (true), must not (false: that allocation is not
    // made), or may (a tag whose allocations in this phase depend on timing).
    Amount hit;
    const char* fixture = kFixture;
};

std::string Describe(const FailureCase& c) {
    static const char* const arms[] = {"First", "AfterMetadata", "BeforePlaying", "Steady", "Reinitialize"};
    const std::string fixture = c.fixture == kFixture ? "" : "_" + std::string(c.fixture, std::strcspn(c.fixture, "."));
    return std::string(arms[static_cast<int>(c.arm)]) + "_" + c.tag + "_" + SinkName(c.sink) + fixture;
}

// Test names and the parameter's printout (which ctest shows) without addresses in them.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << Describe(c); }

std::string CaseName(const ::testing::TestParamInfo<FailureCase>& info) {
    std::string name = Describe(info.param);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

uint64_t SoundPlayed(SinkKind sink) {
    if (sink == SinkKind::WaveOut) return VireRuntime::WaveOutCapture().samples.size();
    if (sink == SinkKind::HostEngine) return VireRuntime::Sonus2Captured(0).size();
    return 0;
}

void ExpectAmount(Amount expected, uint64_t amount, const char* what) {
    if (expected == Amount::None) {
        EXPECT_EQ(amount, 0u) << what;
    } else if (expected == Amount::Some) {
        EXPECT_GT(amount, 0u) << what;
    }
}

class HardeningAllocation : public ::testing::TestWithParam<FailureCase> {
protected:
    void SetUp() override {
        VireRuntime::WaveOutClearCapture();
        VireRuntime::Sonus2Reset();
    }
    void TearDown() override {
        Disarm();
        ReapAll(clock);
        VireRuntime::WaveOutClearCapture();
        VireRuntime::Sonus2Reset();
    }

    void ArmFailure() {
        if (!IsRefusal(GetParam().tag)) {
            VireRuntime::FailAllocations(GetParam().tag, 1);
            return;
        }
        ASSERT_TRUE(TestSupport::WaitForWorkersToWait());
        NoxThread::RefuseNextStarts(1);
    }
    void Disarm() {
        if (IsRefusal(GetParam().tag))
            NoxThread::RefuseNextStarts(0);
        else
            VireRuntime::FailAllocations(GetParam().tag, 0);
    }

    // Ticks until the state is `state`, an error or DONE came, or the guard ran out.
    bool TickUntilState(PlayerRig& rig, State state, uint64_t advanceNs = 0) {
        return TickUntil(
            clock, [&] { return rig.GetState() == state || rig.HasError() || rig.IsDone(); }, advanceNs, kGuardTicks);
    }

    // Runs the playback, arming the failure at its moment.
    void Run(PlayerRig& rig) {
        const FailureCase& c = GetParam();
        if (c.arm == Arm::BeforeInitialize) ArmFailure();
        ASSERT_TRUE(rig.Initialize());
        if (c.arm == Arm::AfterMetadata) {
            VideoInfo info;
            ASSERT_TRUE(TestSupport::WaitUntil([&] { return rig.player().GetVideoInfo(info).Succeeded(); }));
            ArmFailure();
        }
        if (c.arm == Arm::BeforePlaying) {
            ASSERT_TRUE(TickUntilState(rig, State::INITIAL_BUFFERING));
            ArmFailure();
        }
        if (c.arm == Arm::WhilePlaying || c.arm == Arm::Reinitialize) {
            ASSERT_TRUE(TickUntilState(rig, State::PLAYING, kTickNs));
            // Steady state: pictures shown and sound played, however long the workers took.
            ASSERT_TRUE(TickUntil(clock, [&] {
                rig.AfterTick();
                return rig.PicturesShown() > 0 && (c.sink == SinkKind::None || SoundPlayed(c.sink) > 0);
            }));
            ArmFailure();
            if (c.arm == Arm::WhilePlaying) {
                rig.player().Seek(kSeekTargetNs);
            } else {
                ASSERT_TRUE(rig.Initialize());
            }
        }
        if (c.ending == Ending::Inert || c.ending == Ending::DoneAtOnce) {
            for (int tick = 0; tick < 10; ++tick) HostTick(clock);
            return;
        }
        EXPECT_TRUE(PlayToEnd(clock, rig, kGuardTicks)) << "neither DONE nor an error: state "
                                                          << static_cast<int>(rig.GetState());
    }

    void CheckEnding(PlayerRig& rig) {
        const FailureCase& c = GetParam();
        switch (c.ending) {
            case Ending::Inert:
                EXPECT_EQ(rig.GetState(), State::UNINITIALIZED);
                EXPECT_STREQ(rig.player().Tick().message, "video player is not initialized");
                EXPECT_EQ(rig.player().GetDuration(), 0u);
                break;
            case Ending::DoneAtOnce: {
                EXPECT_EQ(rig.GetState(), State::DONE);
                EXPECT_FALSE(rig.HasError()) << rig.ErrorText();
                EXPECT_EQ(rig.player().GetDuration(), 0u);
                VideoInfo info;
                EXPECT_STREQ(rig.player().GetVideoInfo(info).message, "video not initialized");
                break;
            }
            case Ending::Error: EXPECT_EQ(rig.ErrorText(), c.error); break;
            case Ending::Done:
                EXPECT_TRUE(rig.IsDone());
                EXPECT_FALSE(rig.HasError()) << rig.ErrorText();
                break;
        }
        ExpectAmount(c.pictures, static_cast<uint64_t>(rig.PicturesShown()), "pictures shown");
        ExpectAmount(c.sound, SoundPlayed(c.sink), "samples played");
    }

    ManualClock clock;
};

TEST_P(HardeningAllocation, PlaybackEndsAsStatedWithoutLeaks) {
    const FailureCase& c = GetParam();
    const auto memoryBefore = LiveBlocksByTag();
    uint32_t pending = 0;
    {
        PlayerRig rig(TestSupport::MediaPath(c.fixture), c.sink);
        ASSERT_TRUE(rig.Made());
        Run(rig);
        pending = FailuresLeft(c.tag);
        Disarm();
        CheckEnding(rig);
    }
    std::printf("%s: the armed failure %s\n", c.tag, pending == 0 ? "happened" : "was not reached");
    if (c.hit == Amount::Some) {
        EXPECT_EQ(pending, 0u) << "the failure was never reached";
    } else if (c.hit == Amount::None) {
        EXPECT_EQ(pending, 1u) << "the tag was allocated, which it need not be";
    }
    EXPECT_GE(ReapAll(clock), 0);
    EXPECT_EQ(LiveBlocksByTag(), memoryBefore);
}

constexpr Amount kNone = Amount::None;
constexpr Amount kSome = Amount::Some;
constexpr Amount kAny = Amount::Any;
constexpr SinkKind kWaveOut = SinkKind::WaveOut;
constexpr SinkKind kEngine = SinkKind::HostEngine;

// The first allocation of each tag.
const FailureCase kFirstFailures[] = {
    {"VideoPlayer.m_video", Arm::BeforeInitialize, kWaveOut, Ending::Inert, nullptr, kNone, kNone, kSome},
    {"CreateVideoContainerParser/WebMParser", Arm::BeforeInitialize, kWaveOut, Ending::DoneAtOnce, nullptr, kNone,
     kNone, kSome},
    {"WebMParser.m_videoQueue", Arm::BeforeInitialize, kWaveOut, Ending::Error, kUnreadable, kNone, kNone, kSome},
    {"WebMParser.m_audioQueue", Arm::BeforeInitialize, kWaveOut, Ending::Error, kUnreadable, kNone, kNone, kSome},
    // The first thread of a playback is the parser's reader.
    {"NoxThread::params", Arm::BeforeInitialize, kWaveOut, Ending::Error, kUnreadable, kNone, kNone, kSome},
    // The first Vorbis header's copy: the audio decoder cannot be set up.
    {"PopulateAudioMetadata/data", Arm::BeforeInitialize, kWaveOut, Ending::Error, "audio codec is not supported",
     kAny, kNone, kSome},
    {"WebMParser/video frame", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kSome, kSome, kSome},
    {"WebMParser/audio frame", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kSome, kSome, kSome},
    {"CreateVideoDecoder/VpxDecoder", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kNone, kSome, kSome},
    {"CreateAudioDecoder/VorbisDecoder", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kSome, kNone, kSome},
    {"VpxDecoder::m_yuvPool", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kSome, kSome, kSome},
    {"VpxDecoder::m_videoFramePool", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kSome, kSome, kSome},
    {"VpxDecoder::YuvFrame", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kSome, kSome, kSome},
    {"VideoFrame", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kSome, kSome, kSome},
    {"VorbisDecoder::m_pool", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kSome, kSome, kSome},
    // Where the decoder gathers its samples: it cannot be set up, and the video plays alone.
    {"VorbisDecoder::m_gathered", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kSome, kNone, kSome},
    {"PcmFrame", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kSome, kSome, kSome},
    {"PcmFrame", Arm::BeforeInitialize, kEngine, Ending::Done, nullptr, kSome, kSome, kSome},
    // Playback copies no codec data: the decoders borrow the parser's records.
    {"CodecInitializationData/data", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kSome, kSome, kNone},
    // The decoders' first thread: a video decoder that cannot run reports it.
    {"NoxThread::params", Arm::AfterMetadata, kWaveOut, Ending::Error, "unexpected error", kNone, kAny, kSome},
    // The same threads refused by the system, which the starter thread learns after the call
    // that asked for them has returned.
    {kRefusedThread, Arm::BeforeInitialize, kWaveOut, Ending::Error, kUnreadable, kNone, kNone, kSome},
    {kRefusedThread, Arm::AfterMetadata, kWaveOut, Ending::Error, "unexpected error", kNone, kAny, kSome},
};

// One allocation in steady state, followed by a seek.
const FailureCase kSteadyFailures[] = {
    {"VideoPlayer.m_video", Arm::Reinitialize, kWaveOut, Ending::Inert, nullptr, kSome, kSome, kSome},
    {"CreateVideoContainerParser/WebMParser", Arm::Reinitialize, kWaveOut, Ending::DoneAtOnce, nullptr, kSome, kSome,
     kSome},
    {"WebMParser/video frame", Arm::WhilePlaying, kWaveOut, Ending::Done, nullptr, kSome, kSome, kSome},
    {"WebMParser/audio frame", Arm::WhilePlaying, kWaveOut, Ending::Done, nullptr, kSome, kSome, kSome},
    // The seek's flush marker through the decoder's stages is the one YuvFrame made in steady state.
    {"VpxDecoder::YuvFrame", Arm::WhilePlaying, kWaveOut, Ending::Done, nullptr, kSome, kSome, kAny},
    // Pictures and PCM frames are recycled; after the seek's flush a stage may still need one more.
    {"VideoFrame", Arm::WhilePlaying, kWaveOut, Ending::Done, nullptr, kSome, kSome, kAny},
    {"PcmFrame", Arm::WhilePlaying, kWaveOut, Ending::Done, nullptr, kSome, kSome, kAny},
    {"PcmFrame", Arm::WhilePlaying, kEngine, Ending::Done, nullptr, kSome, kSome, kAny},
    {"VpxDecoder::m_yuvPool", Arm::WhilePlaying, kWaveOut, Ending::Done, nullptr, kSome, kSome, kAny},
    {"VpxDecoder::m_videoFramePool", Arm::WhilePlaying, kWaveOut, Ending::Done, nullptr, kSome, kSome, kAny},
    // The seek's flush hands every queued frame back at once, which may grow the pool.
    {"VorbisDecoder::m_pool", Arm::WhilePlaying, kWaveOut, Ending::Done, nullptr, kSome, kSome, kAny},
};

// A sink whose worker cannot start when playback begins: the playback must still end, with or
// without sound, instead of standing in PLAYING. (A seek starts no worker while one runs.)
const FailureCase kSinkWorkerFailures[] = {
    {"NoxThread::params", Arm::BeforePlaying, kWaveOut, Ending::Done, nullptr, kSome, kNone, kSome},
    {"NoxThread::params", Arm::BeforePlaying, kEngine, Ending::Done, nullptr, kSome, kNone, kSome},
    {kRefusedThread, Arm::BeforePlaying, kWaveOut, Ending::Done, nullptr, kSome, kNone, kSome},
    {kRefusedThread, Arm::BeforePlaying, kEngine, Ending::Done, nullptr, kSome, kNone, kSome},
};

// The same for an Opus track, whose decoder has its own allocations.
const FailureCase kOpusFailures[] = {
    {"PopulateAudioMetadata/data", Arm::BeforeInitialize, kWaveOut, Ending::Error, "audio codec is not supported",
     kAny, kNone, kSome, kOpusFixture},
    {"WebMParser/audio frame", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kSome, kSome, kSome,
     kOpusFixture},
    {"CreateAudioDecoder/OpusDecoder", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kSome, kNone, kSome,
     kOpusFixture},
    {"OpusDecoder::m_pool", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kSome, kSome, kSome, kOpusFixture},
    {"OpusDecoder::m_gathered", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kSome, kNone, kSome,
     kOpusFixture},
    {"PcmFrame", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kSome, kSome, kSome, kOpusFixture},
    {"PcmFrame", Arm::BeforeInitialize, kEngine, Ending::Done, nullptr, kSome, kSome, kSome, kOpusFixture},
    {"NoxThread::params", Arm::AfterMetadata, kWaveOut, Ending::Error, "unexpected error", kNone, kAny, kSome,
     kOpusFixture},
    {"WebMParser/audio frame", Arm::WhilePlaying, kWaveOut, Ending::Done, nullptr, kSome, kSome, kSome, kOpusFixture},
    {"PcmFrame", Arm::WhilePlaying, kWaveOut, Ending::Done, nullptr, kSome, kSome, kAny, kOpusFixture},
    {"PcmFrame", Arm::WhilePlaying, kEngine, Ending::Done, nullptr, kSome, kSome, kAny, kOpusFixture},
    {"OpusDecoder::m_pool", Arm::WhilePlaying, kWaveOut, Ending::Done, nullptr, kSome, kSome, kAny, kOpusFixture},
};

// The same for an AV1 track, whose decoder has its own allocations (dav1d's internal ones are
// its own, untracked). A refused picture buffer costs dav1d that picture and those that refer to
// it, up to the next key frame.
const FailureCase kAv1Failures[] = {
    // Without the codec configuration record dav1d reads the sequence headers in the blocks.
    {"WebMParser::m_videoMetadata/codecPrivate", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kSome,
     kSome, kSome, kAv1Fixture},
    {"CreateVideoDecoder/Dav1dDecoder", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kNone, kSome, kSome,
     kAv1Fixture},
    {"Dav1dDecoder::m_configurationObus", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kSome, kSome,
     kSome, kAv1Fixture},
    {"Dav1dDecoder::m_yuvPool", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kSome, kSome, kSome,
     kAv1Fixture},
    {"Dav1dDecoder::m_videoFramePool", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kSome, kSome, kSome,
     kAv1Fixture},
    {"Dav1dDecoder::PictureBuffer", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kSome, kSome, kSome,
     kAv1Fixture},
    {"VpxDecoder::YuvFrame", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kSome, kSome, kSome, kAv1Fixture},
    {"VideoFrame", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kSome, kSome, kSome, kAv1Fixture},
    {"NoxThread::params", Arm::AfterMetadata, kWaveOut, Ending::Error, "unexpected error", kNone, kAny, kSome,
     kAv1Fixture},
    // The neutral chroma row of monochrome pictures: the picture that needed it is lost.
    {"VideoDecoderBase::UniformRow", Arm::BeforeInitialize, kWaveOut, Ending::Done, nullptr, kSome, kNone, kSome,
     kAv1GreyFixture},
    {"WebMParser/video frame", Arm::WhilePlaying, kWaveOut, Ending::Done, nullptr, kSome, kSome, kSome, kAv1Fixture},
    {"Dav1dDecoder::PictureBuffer", Arm::WhilePlaying, kWaveOut, Ending::Done, nullptr, kSome, kSome, kAny,
     kAv1Fixture},
    {"VpxDecoder::YuvFrame", Arm::WhilePlaying, kWaveOut, Ending::Done, nullptr, kSome, kSome, kAny, kAv1Fixture},
    {"Dav1dDecoder::m_yuvPool", Arm::WhilePlaying, kWaveOut, Ending::Done, nullptr, kSome, kSome, kAny, kAv1Fixture},
};

INSTANTIATE_TEST_SUITE_P(First, HardeningAllocation, ::testing::ValuesIn(kFirstFailures), CaseName);
INSTANTIATE_TEST_SUITE_P(Av1, HardeningAllocation, ::testing::ValuesIn(kAv1Failures), CaseName);
INSTANTIATE_TEST_SUITE_P(Steady, HardeningAllocation, ::testing::ValuesIn(kSteadyFailures), CaseName);
INSTANTIATE_TEST_SUITE_P(SinkWorkerStart, HardeningAllocation, ::testing::ValuesIn(kSinkWorkerFailures), CaseName);
INSTANTIATE_TEST_SUITE_P(Opus, HardeningAllocation, ::testing::ValuesIn(kOpusFailures), CaseName);

// The failures outside playback proper, each on a playing player: the teardown's record, list
// and thread; the zeroed buffer of clear_textures; the host objects themselves; a weak reference
// to the player; the packets loop mode keeps.
class HardeningAllocationAround : public ::testing::Test {
protected:
    void SetUp() override { memoryBefore = LiveBlocksByTag(); }
    void TearDown() override {
        EXPECT_GE(ReapAll(clock), 0);
        EXPECT_EQ(LiveBlocksByTag(), memoryBefore);
    }

    // A rig ticked into PLAYING, with its texture.
    void StartPlaying(PlayerRig& rig, bool looped = false) {
        ASSERT_TRUE(rig.Initialize(looped));
        ASSERT_TRUE(TickUntil(clock, [&] {
            rig.AfterTick();
            return rig.GetState() == State::PLAYING && rig.PicturesShown() > 0;
        }));
    }

    ManualClock clock;
    std::map<std::string, uint64_t> memoryBefore;
};

// Without a record, a list entry or a thread for the teardown, the controller is destroyed on
// the releasing thread instead: nothing is left pending and nothing leaks.
TEST_F(HardeningAllocationAround, TeardownWithoutRecordListOrThreadDestroysAtOnce) {
    for (const char* tag : {"PlayerData", "VideoPlayerDeleter::m_players", "NoxThread::params"}) {
        SCOPED_TRACE(tag);
        PlayerRig rig(TestSupport::MediaPath(kFixture), SinkKind::WaveOut);
        StartPlaying(rig);
        VireRuntime::FailAllocations(tag, 1);
        rig.ReleasePlayer();
        EXPECT_EQ(VireRuntime::PendingFailures(tag), 0u);
        VireRuntime::FailAllocations(tag, 0);
        EXPECT_EQ(VideoPlayerDeleter::PendingCount(), 0u);
    }
}

TEST_F(HardeningAllocationAround, ClearTexturesWithoutItsBufferWritesNothing) {
    PlayerRig rig(TestSupport::MediaPath(kFixture), SinkKind::None);
    StartPlaying(rig);
    const int64_t writes = rig.PicturesShown();
    VireRuntime::FailAllocations("VideoPlayer::ClearTextures", 1);
    rig.player().ClearTextures();
    EXPECT_EQ(VireRuntime::PendingFailures("VideoPlayer::ClearTextures"), 0u);
    EXPECT_EQ(rig.PicturesShown(), writes);
    rig.player().ClearTextures();  // and with its buffer, it does
    EXPECT_EQ(rig.PicturesShown(), writes + 1);
}

TEST_F(HardeningAllocationAround, HostObjectsThatCannotBeAllocatedAreNotMade) {
    VireRuntime::FailAllocations("VideoPlayer", 1);
    EXPECT_EQ(Player::New(), nullptr);
    VireRuntime::FailAllocations("WaveOutAudioSink", 1);
    EXPECT_EQ(MakeSink(SinkKind::WaveOut), nullptr);
    VireRuntime::FailAllocations("Sonus2Sink", 1);
    EXPECT_EQ(MakeSink(SinkKind::HostEngine), nullptr);
    for (const char* tag : {"VideoPlayer", "WaveOutAudioSink", "Sonus2Sink"}) {
        EXPECT_EQ(VireRuntime::PendingFailures(tag), 0u) << tag;
        VireRuntime::FailAllocations(tag, 0);
    }
}

TEST_F(HardeningAllocationAround, WeakReferenceThatCannotBeRegisteredStaysEmpty) {
    PlayerRig rig(TestSupport::MediaPath(kFixture), SinkKind::WaveOut);
    StartPlaying(rig);
    VireWeakRef<VideoPlayer> weak;
    VireRuntime::FailAllocations("WeakRefSite/mRefs", 1);
    weak.Assign(&rig.player());
    EXPECT_EQ(VireRuntime::PendingFailures("WeakRefSite/mRefs"), 0u);
    VireRuntime::FailAllocations("WeakRefSite/mRefs", 0);
    EXPECT_TRUE(weak.IsEmpty());
    weak.Assign(&rig.player());
    EXPECT_FALSE(weak.IsEmpty());
    rig.ReleasePlayer();
    EXPECT_TRUE(weak.IsEmpty());  // told of the player's end
}

// Loop mode keeps every packet for the replays; one it cannot keep is left out of them, and the
// playback loops on, first allocation or in steady state.
TEST_F(HardeningAllocationAround, LoopModeWithoutRoomForAPacketLoopsOn) {
    for (bool steady : {false, true}) {
        SCOPED_TRACE(steady ? "steady" : "first");
        PlayerRig rig(TestSupport::MediaPath(kFixture), SinkKind::WaveOut);
        if (!steady) VireRuntime::FailAllocations("WebMParser::m_packets", 1);
        StartPlaying(rig, true);
        if (steady) VireRuntime::FailAllocations("WebMParser::m_packets", 1);
        const uint64_t duration = rig.player().GetDuration();
        ASSERT_TRUE(TickUntil(clock, [&] {
            rig.AfterTick();
            return rig.player().GetMediaTime() > duration + duration / 2 || rig.HasError() || rig.IsDone();
        }));
        std::printf("WebMParser::m_packets (%s): the armed failure %s\n", steady ? "steady" : "first",
                    VireRuntime::PendingFailures("WebMParser::m_packets") == 0 ? "happened" : "was not reached");
        VireRuntime::FailAllocations("WebMParser::m_packets", 0);
        EXPECT_EQ(rig.GetState(), State::PLAYING);
        EXPECT_FALSE(rig.HasError()) << rig.ErrorText();
        EXPECT_GT(rig.PicturesShown(), 0);
    }
}

}  // namespace
