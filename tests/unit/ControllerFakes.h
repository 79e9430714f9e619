// Fakes of the controller's neighbours: a parser, both decoders and an audio sink. They run no
// thread; the test plays the reader, the decoders and the device by filling and emptying real
// FrameQueues, so queue limits, Finish, Close and Flush behave as in the pipeline. Time comes
// from the runtime's manual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ComponentFactories.h"
#include "FrameQueue.h"
#include "IAudioDecoder.h"
#include "IAudioSink.h"
#include "IEncodedFrame.h"
#include "IVideoContainerParser.h"
#include "IVideoDecoder.h"
#include "Metadata.h"
#include "NOXMemory.h"
#include "Stopwatch.h"

namespace ControllerFakes {

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kPictureInterval = 40 * kMs;

// The media the fake parser offers and the codecs the fake factories accept.
struct MediaSetup {
    bool videoTrack = true;
    bool audioTrack = true;
    bool acceptVideo = true;
    bool acceptAudio = true;
};

class FakeParser;
class FakeVideoDecoder;
class FakeAudioDecoder;

// What the fake factories made, and the order of the teardown steps they saw.
struct World {
    MediaSetup media;
    uint32_t initialPictures = 0;   // a new video decoder's output starts with this many
    uint32_t initialPcmFrames = 0;  // likewise for the audio decoder
    int videoDecoderError = 0;      // a new video decoder reports this error from the start
    int audioDecoderError = 0;      // likewise for the audio decoder
    FakeParser* parser = nullptr;
    FakeVideoDecoder* videoDecoder = nullptr;
    FakeAudioDecoder* audioDecoder = nullptr;
    std::vector<std::string> events;
    std::function<void()> onSinkStop;  // runs inside the sink's Stop
};

inline World& TheWorld() {
    static World world;
    return world;
}

inline void Record(const std::string& event) { TheWorld().events.push_back(event); }

// A demuxed block with only a timestamp.
class FakePacket : public IEncodedFrame {
public:
    explicit FakePacket(uint64_t timestamp) : m_timestamp(timestamp) {}
    uint32_t GetFrameCount() const override { return 1; }
    uint64_t GetTimestamp() const override { return m_timestamp; }
    bool IsMarker() const override { return false; }
    bool GetFrameData(uint32_t, const uint8_t**, uint32_t*) const override { return false; }
    bool GetAdditionalData(const uint8_t**, uint32_t*) const override { return false; }
    bool IsBeforeSeekTarget() const override { return false; }

private:
    uint64_t m_timestamp;
};

// Pushes packets one second apart until the queue is full or `count` were pushed. Never
// blocks: it checks for room before every push.
inline void FillPacketQueue(FrameQueue<IEncodedFrame>& queue, uint32_t count) {
    for (uint32_t i = 0; i < count && !queue.IsFull(); ++i)
        queue.Push(NOX_NEW(FakePacket, "FakePacket", uint64_t{i} * 1000 * kMs));
}

class FakeParser : public IVideoContainerParser {
public:
    FakeParser(INoxStream* stream_, uint32_t wantedTracks_, int audioTrackIndex_, bool looped_)
        : stream(stream_),
          wantedTracks(wantedTracks_),
          audioTrackIndex(audioTrackIndex_),
          looped(looped_),
          m_offersAudio((wantedTracks_ & WantAudioTrack) != 0 && TheWorld().media.audioTrack),
          m_offersVideo((wantedTracks_ & WantVideoTrack) != 0 && TheWorld().media.videoTrack),
          m_videoPackets(CountLimit{m_offersAudio ? CountLimit::kUnlimited : kVideoPacketsWithoutAudio}) {}
    ~FakeParser() override {
        Record("parser destroyed");
        TheWorld().parser = nullptr;
    }

    bool IsMetadataReady() override { return metadataReady; }
    const VideoMetadata* GetVideoMetadata() override { return &videoMetadata; }
    const AudioMetadata* GetAudioMetadata() override { return &audioMetadata; }
    void Stop() override {
        Record("parser Stop");
        m_audioPackets.Finish();
        m_videoPackets.Finish();
    }
    uint64_t GetDuration() override { return duration; }
    uint64_t GetStartTime() override { return startTime; }
    uint64_t GetLoopLength() override { return loopLength; }
    uint64_t GetDownloadedMediaTime() override { return 0; }
    void Seek(uint64_t target) override {
        seekTargets.push_back(target);
        m_audioPackets.Flush();
        m_videoPackets.Flush();
    }
    FrameQueue<IEncodedFrame>* GetAudioQueue() override { return m_offersAudio ? &m_audioPackets : nullptr; }
    FrameQueue<IEncodedFrame>* GetVideoQueue() override { return m_offersVideo ? &m_videoPackets : nullptr; }
    int GetError() override {
        if (publishesMetadataAsErrorIsRead) metadataReady = true;
        return error;
    }

    // The queues whether offered or not, for the test's own checks.
    FrameQueue<IEncodedFrame>& AudioPackets() { return m_audioPackets; }
    FrameQueue<IEncodedFrame>& VideoPackets() { return m_videoPackets; }

    INoxStream* stream;
    uint32_t wantedTracks;
    int audioTrackIndex;
    bool looped;
    bool metadataReady = false;
    int error = 0;
    // The reader publishes the metadata (and then meets damage) while the error is read.
    bool publishesMetadataAsErrorIsRead = false;
    uint64_t duration = 0;
    uint64_t startTime = 0;
    uint64_t loopLength = 0;  // of the first pass, once the reader has measured it
    VideoMetadata videoMetadata;
    AudioMetadata audioMetadata;
    std::vector<uint64_t> seekTargets;

private:
    bool m_offersAudio;
    bool m_offersVideo;
    FrameQueue<IEncodedFrame> m_audioPackets{SpanLimit{30000 * static_cast<int64_t>(kMs)}};
    FrameQueue<IEncodedFrame> m_videoPackets;
};

// Common to both fake decoders: an output queue of pooled frames whose returns it records.
template <class Frame, class Interface>
class FakeDecoderBase : public Interface, public FrameOwner<Frame> {
public:
    FakeDecoderBase(FrameQueue<IEncodedFrame>* packets_, uint32_t outputLimit)
        : packets(packets_), m_output(CountLimit{outputLimit}, this) {}

    FrameQueue<Frame>* GetFrameQueue() override { return &m_output; }
    int GetError() override { return error; }
    void Release(Frame* frame) override {
        releasedTimestamps.push_back(frame->timestamp);
        NOXFreeWithTracking(frame);
    }

    // Queues a frame as the decoder thread would; a full queue is a fault of the test, which
    // would otherwise hang here.
    void PushFrame(Frame* frame) {
        if (m_output.IsFull() && !m_output.IsFinished()) {
            ADD_FAILURE() << "output queue is full";
            NOXFreeWithTracking(frame);
            return;
        }
        m_output.Push(frame);
    }

    // Empties the output queue as its consumer would; the frames go back to the pool.
    void Drain() {
        while (m_output.TakeFront()) {
        }
    }

    FrameQueue<IEncodedFrame>* packets;
    int error = 0;
    std::vector<uint64_t> releasedTimestamps;  // declared before the queue, which returns frames

protected:
    FrameQueue<Frame> m_output;
};

class FakeVideoDecoder : public FakeDecoderBase<VideoFrame, IVideoDecoder> {
public:
    static constexpr uint32_t kOutputLimit = 5;

    FakeVideoDecoder(const VideoMetadata* metadata_, FrameQueue<IEncodedFrame>* packets_)
        : FakeDecoderBase(packets_, kOutputLimit), metadata(metadata_) {
        for (uint32_t i = 0; i < TheWorld().initialPictures; ++i) PushPicture(i * kPictureInterval);
    }
    ~FakeVideoDecoder() override {
        Record("video decoder destroyed");
        TheWorld().videoDecoder = nullptr;
    }

    void SetSkipThreshold(uint64_t mediaTime) override { skipThresholds.push_back(mediaTime); }
    VideoDecoderCounts GetCounts() override { return counts; }
    // The fake's pictures all come from before any seek.
    void DiscardPicturesFromBeforeSeek() override { GetFrameQueue()->Flush(); }

    void PushPicture(uint64_t timestamp) {
        VideoFrame* picture = VideoFrame::Allocate(2, 2);
        picture->timestamp = timestamp;
        PushFrame(picture);
    }

    // Pictures `kPictureInterval` apart from `firstTimestamp` until the queue is full.
    void FillPictures(uint64_t firstTimestamp) {
        for (uint64_t timestamp = firstTimestamp; !m_output.IsFull(); timestamp += kPictureInterval)
            PushPicture(timestamp);
    }

    const VideoMetadata* metadata;
    std::vector<uint64_t> skipThresholds;
    VideoDecoderCounts counts;  // what GetCounts reports
};

class FakeAudioDecoder : public FakeDecoderBase<PcmFrame, IAudioDecoder> {
public:
    static constexpr uint32_t kOutputLimit = 30;

    FakeAudioDecoder(const AudioMetadata* metadata_, FrameQueue<IEncodedFrame>* packets_)
        : FakeDecoderBase(packets_, kOutputLimit), metadata(metadata_) {
        for (uint32_t i = 0; i < TheWorld().initialPcmFrames; ++i) PushSamples(i);
    }
    ~FakeAudioDecoder() override {
        Record("audio decoder destroyed");
        TheWorld().audioDecoder = nullptr;
    }

    void PushTimeMarker(uint64_t timestamp) {
        PcmFrame* marker = PcmFrame::Allocate(0, 0);
        marker->timestamp = timestamp;
        PushFrame(marker);
    }
    void PushSamples(uint64_t timestamp) {
        PcmFrame* frame = PcmFrame::Allocate(4, 2);
        frame->timestamp = timestamp;
        PushFrame(frame);
    }
    // A time marker (when the queue is empty and `withMarker`), then samples until full.
    void FillSamples(uint64_t markerTime, bool withMarker) {
        if (withMarker && m_output.GetCount() == 0) PushTimeMarker(markerTime);
        while (!m_output.IsFull()) PushSamples(markerTime);
    }

    const AudioMetadata* metadata;
};

// A sink without a device: its position is the time marker it started on plus the manual
// clock's progress while it is started and its owner holds no pause. It counts every caller's
// pauses apart, so that a test sees the controller's bookkeeping; the owner's Stop drops them.
class FakeSink : public IAudioSink {
public:
    void Start(Owner owner, int32_t pauses, const AudioMetadata* metadata_, FrameQueue<PcmFrame>* queue_) override {
        ++startCount;
        EXPECT_EQ(pauses, m_pauses[owner]) << "the pauses the caller says it holds";
        m_owner = owner;
        metadata = metadata_;
        queue = queue_;
        const PcmFrame* front = queue_->Peek(0);
        if (front != nullptr && front->IsTimeMarker()) m_markerTime = front->timestamp;
        m_progress.Start();
        FollowOwnerPauses();
    }
    void Stop(Owner owner) override {
        ++stopCount;
        Record("sink Stop");
        if (TheWorld().onSinkStop) TheWorld().onSinkStop();
        m_pauses.erase(owner);
        if (owner != m_owner) return;
        m_owner = nullptr;
        queue = nullptr;
        metadata = nullptr;
    }
    void Pause(Owner owner) override {
        m_pauses[owner] += 1;
        FollowOwnerPauses();
    }
    void Resume(Owner owner) override {
        m_pauses[owner] -= 1;
        FollowOwnerPauses();
    }
    uint64_t GetPosition() override { return m_markerTime + m_progress.GetElapsed(); }
    bool IsFinished() override { return finished; }
    bool IsOwnedBy(Owner owner) override { return owner == m_owner; }

    // The pauses every caller holds.
    int32_t GetPauseDepth() const {
        int32_t depth = 0;
        for (const auto& entry : m_pauses) depth += entry.second;
        return depth;
    }
    // A newer player takes the sink over.
    void TakeOver(Owner owner) { m_owner = owner; }

    uint32_t startCount = 0;
    uint32_t stopCount = 0;
    const AudioMetadata* metadata = nullptr;
    FrameQueue<PcmFrame>* queue = nullptr;
    bool finished = false;

private:
    void FollowOwnerPauses() {
        const auto found = m_pauses.find(m_owner);
        const bool paused = m_owner == nullptr || (found != m_pauses.end() && found->second > 0);
        if (paused && !m_progress.IsPaused()) m_progress.Pause();
        if (!paused && m_progress.IsPaused()) m_progress.Resume();
    }

    uint64_t m_markerTime = 0;
    Stopwatch m_progress;
    Owner m_owner = nullptr;
    std::map<Owner, int32_t> m_pauses;
};

inline IVideoContainerParser* CreateFakeParser(INoxStream* stream, uint32_t wantedTracks, int audioTrackIndex,
                                               bool looped) {
    TheWorld().parser = NOX_NEW(FakeParser, "FakeParser", stream, wantedTracks, audioTrackIndex, looped);
    return TheWorld().parser;
}

// A refused codec yields no decoder, as the real factories do.
inline IVideoDecoder* CreateFakeVideoDecoder(const VideoMetadata* metadata, FrameQueue<IEncodedFrame>* packets) {
    World& world = TheWorld();
    world.videoDecoder = world.media.acceptVideo ? NOX_NEW(FakeVideoDecoder, "FakeVideoDecoder", metadata, packets) : nullptr;
    if (world.videoDecoder != nullptr) world.videoDecoder->error = world.videoDecoderError;
    return world.videoDecoder;
}

inline IAudioDecoder* CreateFakeAudioDecoder(const AudioMetadata* metadata, FrameQueue<IEncodedFrame>* packets) {
    World& world = TheWorld();
    world.audioDecoder = world.media.acceptAudio ? NOX_NEW(FakeAudioDecoder, "FakeAudioDecoder", metadata, packets) : nullptr;
    if (world.audioDecoder != nullptr) world.audioDecoder->error = world.audioDecoderError;
    return world.audioDecoder;
}

// Installs the fake factories and a fresh world for one scope.
class FakeComponents {
public:
    FakeComponents() : m_saved(TheComponentFactories()) {
        TheComponentFactories() = ComponentFactories{CreateFakeParser, CreateFakeVideoDecoder, CreateFakeAudioDecoder};
        TheWorld() = World();
    }
    ~FakeComponents() {
        TheComponentFactories() = m_saved;
        TheWorld() = World();
    }
    FakeComponents(const FakeComponents&) = delete;
    FakeComponents& operator=(const FakeComponents&) = delete;

private:
    ComponentFactories m_saved;
};

}  // namespace ControllerFakes
