// VorbisDecoder: decodes the parser's audio packet queue with libvorbis on its own thread into
// pooled, interleaved 16-bit PcmFrames. The decoder owns its output queue and the pool of
// frames; the sink hands every frame it took back through Release.
//
// Threads: construction, GetFrameQueue and GetError on the main thread; the destructor on the
// thread that destroys the controller; DecodeThread alone touches the libvorbis state and pushes
// into the output queue; Release from any thread (the sink's, or whoever flushes the queue).
#pragma once

#include <vorbis/codec.h>

#include <atomic>
#include <cstdint>

#include "FrameQueue.h"
#include "IAudioDecoder.h"
#include "IEncodedFrame.h"
#include "Metadata.h"
#include "NoxMutex.h"
#include "NoxThread.h"
#include "TrackableContainer.h"

class VorbisDecoder : public IAudioDecoder, public FrameOwner<PcmFrame> {
public:
    static constexpr uint32_t kOutputQueueLimit = 30;

    // Sets the decoder up from the metadata's three header packets and starts DecodeThread;
    // on any refusal the decoder reports CodecUnsupported and never decodes; when its thread
    // cannot start, CodecThreadStartFailed with its input and output queues closed.
    VorbisDecoder(const AudioMetadata* metadata, FrameQueue<IEncodedFrame>* encodedFrames);
    ~VorbisDecoder() override;
    VorbisDecoder(const VorbisDecoder&) = delete;
    VorbisDecoder& operator=(const VorbisDecoder&) = delete;

    FrameQueue<PcmFrame>* GetFrameQueue() override { return &m_frameQueue; }
    int GetError() override { return m_error; }

    // Takes a frame back into the pool, whatever its size (time markers included).
    void Release(PcmFrame* frame) override;

private:
    enum InitStage : int32_t {
        kNothingInitialised = 0,
        kInfoInitialised = 1,  // m_info and m_comment
        kRunning = 2,          // synthesis state and block as well
    };

    bool ReadHeaders();
    bool InitialiseSynthesis();
    void DecodeThread();
    void WaitForMoreInput();
    enum class MarkerDue { None, AtFirstBlock, AtFirstSamples };
    void DecodeEncodedFrame(const IEncodedFrame& frame, int64_t& packetNumber, MarkerDue& marker);
    bool PushTimeMarker(uint64_t timestamp);
    void DeliverPcm(uint64_t timestamp);
    void DiscardPcm();
    PcmFrame* AcquirePcmFrame(uint32_t channels, uint32_t samples);
    void FreePool();

    TrackableVector<PcmFrame*> m_pool{"VorbisDecoder::m_pool"};
    NoxMutex m_poolMutex{0, "VorbisDecoder", "m_poolMutex"};
    FrameQueue<IEncodedFrame>* m_encodedFrames;
    FrameQueue<PcmFrame> m_frameQueue;
    const AudioMetadata* m_metadata;
    vorbis_info m_info{};
    vorbis_comment m_comment{};
    vorbis_dsp_state m_dspState{};
    vorbis_block m_block{};
    int32_t m_initStage = kNothingInitialised;
    std::atomic<bool> m_stop{false};
    NoxThread m_decodeThread;
    int32_t m_error = CodecUnsupported;
};
