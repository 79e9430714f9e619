// VorbisDecoder: decodes the parser's audio packet queue with libvorbis on the decode thread of
// its AudioDecoderBase into pooled, interleaved 16-bit PcmFrames.
//
// The samples that a packet completes are timed from its block's time, each by its place among
// the samples that the block's packets complete. Those of packets that follow each other go out
// together (AudioDecoderBase): a frame is filled to kFrameSamples, the rest of the packet that
// filled it going on into the next one, so that all frames but those pushed where the input runs
// dry or before a gap have one length, which the pool hands out again.
//
// Threads: construction on the main thread; the destructor on the thread that destroys the
// controller; the decode thread alone touches the libvorbis state.
#pragma once

#include <vorbis/codec.h>

#include <cstdint>

#include "AudioDecoderBase.h"

class VorbisDecoder : public AudioDecoderBase {
public:
    // Sets the decoder up from the metadata's three header packets and starts decoding; on any
    // refusal the decoder reports CodecUnsupported and never decodes; when its thread cannot
    // start, CodecThreadStartFailed with its input and output queues closed.
    VorbisDecoder(const AudioMetadata* metadata, FrameQueue<IEncodedFrame>* encodedFrames);
    ~VorbisDecoder() override;

private:
    enum InitStage : int32_t {
        kNothingInitialised = 0,
        kInfoInitialised = 1,  // m_info and m_comment
        kRunning = 2,          // synthesis state and block as well
    };
    enum class MarkerDue { None, AtFirstBlock, AtFirstSamples };

    bool ReadHeaders();
    bool InitialiseSynthesis();
    void OnSeekMarker(const IEncodedFrame& marker, bool targetMarked) override;
    void DecodeBlock(const IEncodedFrame& block) override;
    bool EndsLongBeforeTarget(const IEncodedFrame& block) const;
    uint64_t GatherPcm(uint64_t blockTime, uint64_t offset);
    uint64_t DropBeforeTarget(uint64_t firstTime, uint64_t ready);
    uint64_t DiscardPcm();

    const AudioMetadata* m_metadata;
    vorbis_info m_info{};
    vorbis_comment m_comment{};
    vorbis_dsp_state m_dspState{};
    vorbis_block m_block{};
    int32_t m_initStage = kNothingInitialised;
    // Decode thread: the next packet's number, and whether the next samples need a time marker
    // before them.
    int64_t m_packetNumber;
    MarkerDue m_marker = MarkerDue::AtFirstBlock;
    // After a seek: the samples before this time are decoded (the blocks before the target prime
    // the synthesis) but not heard; 0 once the first sample at the target is.
    uint64_t m_heardFrom = 0;
};
