// Tracks that start apart, on the real pipeline and the manual clock: pictures before the first
// sound play on the wall clock (a lead-in, during which the sink holds a pause of its own) until
// the sound takes over. A switch of the audio track during the lead-in, to none or to the same
// track again, ends the lead-in with the sound it led in to; a seek after it plays on to DONE
// (it once called into the sink the switch had let go, or resumed a pause the sink no longer held).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "HardeningSupport.h"

namespace {

using namespace Hardening;

constexpr uint64_t kMs = 1000000;
constexpr const char* kFixture = "timeline/audio_late_vp8_opus.webm";  // pictures from 7 ms, sound from 1.5 s

struct SwitchCase {
    SinkKind sink;
    int32_t track;  // the audio track chosen during the lead-in; -1 none
};

class AudioSwitchDuringTheLeadIn : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(AudioSwitchDuringTheLeadIn, EndsItAndASeekPlaysOnToTheEnd) {
    const SwitchCase c = GetParam();
    TestSupport::MemoryBalance balance;
    TestSupport::ManualClock clock;
    {
        PlayerRig rig(TestSupport::MediaPath(kFixture), c.sink);
        ASSERT_TRUE(rig.Initialize());
        ASSERT_TRUE(TickUntil(clock, [&] {
            rig.AfterTick();
            return rig.GetState() == State::PLAYING && rig.PicturesShown() > 0;
        }));
        ASSERT_LT(rig.player().GetMediaTime(), 1000 * kMs) << "still before the sound";
        ExposedCallResult refusal;
        ASSERT_TRUE(rig.player().SelectAudioTrack(c.track, refusal).Succeeded());
        HostTick(clock);
        rig.player().Seek(1000 * kMs);
        ASSERT_TRUE(PlayToEnd(clock, rig));
        EXPECT_TRUE(rig.IsDone());
        EXPECT_FALSE(rig.HasError()) << rig.ErrorText();
        rig.ReleasePlayer();
    }
    EXPECT_GE(ReapAll(clock), 0);
}

INSTANTIATE_TEST_SUITE_P(Sinks, AudioSwitchDuringTheLeadIn,
                         ::testing::Values(SwitchCase{SinkKind::WaveOut, -1}, SwitchCase{SinkKind::WaveOut, 0},
                                           SwitchCase{SinkKind::HostEngine, -1}, SwitchCase{SinkKind::HostEngine, 0}),
                         [](const ::testing::TestParamInfo<SwitchCase>& param) {
                             return std::string(SinkName(param.param.sink)) + (param.param.track < 0 ? "ToNone" : "ToTheSame");
                         });

}  // namespace
