// A test fixture that drives a VideoController against the fakes on the manual clock. Every
// driver runs one action and then checks the pause bookkeeping: the media clock's pause depth
// must equal one for a buffering state (or DONE reached before playback) plus one for the
// player's pause, and the clock that is not the media clock must hold no pause at all.
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include "ControllerFakes.h"
#include "NOXMemory.h"
#include "TestSupport.h"
#include "VideoController.h"

inline const char* StateName(State state) {
    for (const StateInfo& info : kStateInfos)
        if (info.value == state) return info.name;
    return "?";
}

inline void PrintTo(State state, std::ostream* out) { *out << StateName(state); }

namespace ControllerFakes {

class ControllerHarness : public ::testing::Test {
protected:
    // A new controller (after the previous one, if any) with a fresh sink.
    void Create(bool withSink, MediaSetup media = MediaSetup(), bool looped = false) {
        controller.reset();
        sink = FakeSink();
        TheWorld().media = media;
        m_withSink = withSink;
        m_sinkTakenOver = false;
        controller.reset(NOX_NEW(VideoController, "VideoPlayer.m_video", withSink ? &sink : nullptr, Stream(),
                                 kAudioTrackIndex, looped));
        ASSERT_NE(controller, nullptr);
        m_lastState = controller->GetState();
        m_doneBeforePlayback = m_lastState == State::DONE;
        m_metadataHandled = false;
        CheckPauseInvariant();
    }

    void Update() {
        controller->Update();
        Observe();
    }
    void Pause() {
        controller->Pause();
        Observe();
    }
    void Resume() {
        controller->Resume();
        Observe();
    }
    void Seek(uint64_t target) {
        controller->Seek(target);
        Observe();
    }
    void AdvanceMs(uint64_t ms) {
        clock.AdvanceMs(ms);
        Observe();
    }

    // The reader's and the decoders' side.
    void MetadataReady() { Parser().metadataReady = true; }
    void ParserError(int code) { Parser().error = code; }
    void FillPackets() {
        FillPacketQueue(Parser().AudioPackets(), 1000);
        FillPacketQueue(Parser().VideoPackets(), FakeParser::kVideoPacketsWithoutAudio);
    }
    // Fills both output queues, pictures from the current media time on; after a seek the audio
    // starts with a time marker at the new position.
    void FillOutputs() {
        const uint64_t now = controller->GetMediaTime();
        if (VideoDecoder() != nullptr) VideoDecoder()->FillPictures(now);
        if (AudioDecoder() != nullptr) AudioDecoder()->FillSamples(now, controller->GetState() == State::INITIAL_BUFFERING);
    }
    void DrainOutputs() {
        if (VideoDecoder() != nullptr) VideoDecoder()->Drain();
        if (AudioDecoder() != nullptr) AudioDecoder()->Drain();
    }
    // The end of the media: the reader finishes its queues, the decoders theirs.
    void EndStreams() {
        Parser().AudioPackets().Finish();
        Parser().VideoPackets().Finish();
        if (VideoDecoder() != nullptr) VideoDecoder()->GetFrameQueue()->Finish();
        if (AudioDecoder() != nullptr) AudioDecoder()->GetFrameQueue()->Finish();
    }

    // Destroys the controller; a sink it still used is stopped once and left without pauses.
    void Destroy() {
        const bool sinkInUse = SinkIsMediaClock();
        const uint32_t stopsBefore = sink.stopCount;
        controller.reset();
        EXPECT_EQ(sink.GetPauseDepth(), 0);
        EXPECT_EQ(sink.stopCount - stopsBefore, sinkInUse ? 1u : 0u);
    }

    FakeParser& Parser() { return *TheWorld().parser; }
    FakeVideoDecoder* VideoDecoder() { return TheWorld().videoDecoder; }
    FakeAudioDecoder* AudioDecoder() { return TheWorld().audioDecoder; }
    uint64_t MediaTime() { return controller->GetMediaTime(); }
    State GetState() { return controller->GetState(); }
    static INoxStream* Stream() { return reinterpret_cast<INoxStream*>(&s_streamStandIn); }

    bool SinkIsMediaClock() const {
        return m_withSink && !m_sinkTakenOver && (!m_metadataHandled || TheWorld().audioDecoder != nullptr);
    }
    // A newer player starts the sink; the controller's next step finds out.
    void TakeSinkOver() {
        sink.TakeOver(&s_streamStandIn);
        m_sinkTakenOver = true;
        Update();
    }

    void CheckPauseInvariant() {
        const State state = controller->GetState();
        const bool bufferingState = state == State::PARSING_METADATA || state == State::INITIAL_BUFFERING ||
                                    state == State::BUFFERING || state == State::FINISHING_BUFFERING;
        const int32_t expected = (bufferingState || (state == State::DONE && m_doneBeforePlayback) ? 1 : 0) +
                                 (controller->IsPaused() ? 1 : 0);
        const int32_t sinkDepth = sink.GetPauseDepth();
        const int32_t clockDepth = controller->GetClockPauseDepth();
        const bool sinkIsClock = SinkIsMediaClock();
        EXPECT_EQ(sinkIsClock ? sinkDepth : clockDepth, expected)
            << "media clock (" << (sinkIsClock ? "sink" : "wall clock") << ") in " << StateName(state)
            << (controller->IsPaused() ? ", paused" : "");
        EXPECT_EQ(sinkIsClock ? clockDepth : sinkDepth, 0) << "the other clock in " << StateName(state);
    }

    static constexpr int kAudioTrackIndex = 1;

    TestSupport::MemoryBalance balance;
    TestSupport::ManualClock clock;
    FakeComponents fakes;
    FakeSink sink;
    NoxTrackedPtr<VideoController> controller;

private:
    // Leaving PARSING_METADATA through the parser's error is the only way to DONE that keeps the
    // state's pause; any other way went through the metadata, which may have dropped the sink.
    void Observe() {
        const State state = controller->GetState();
        if (m_lastState == State::PARSING_METADATA && state != State::PARSING_METADATA) {
            m_doneBeforePlayback = state == State::DONE && Parser().error != 0;
            m_metadataHandled = !m_doneBeforePlayback;
        }
        m_lastState = state;
        CheckPauseInvariant();
    }

    static inline int s_streamStandIn = 0;
    bool m_withSink = false;
    bool m_sinkTakenOver = false;
    State m_lastState = State::UNINITIALIZED;
    bool m_doneBeforePlayback = false;
    bool m_metadataHandled = false;
};

}  // namespace ControllerFakes
