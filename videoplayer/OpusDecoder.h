// OpusDecoder: decodes the parser's Opus packet queue (OpusPacketDecoder) on the decode thread
// of its AudioDecoderBase into pooled, interleaved 16-bit PcmFrames at 48,000 samples per
// second, in the stream's channel order.
//
// A sample's time is its block's time plus its place in the block at 48 kHz, less the
// container's CodecDelay (the time of the pre-skip, by which the blocks are late). What is not
// heard: the identification header's pre-skip samples at the start of the stream; after a seek,
// the samples before the target (decoding starts SeekPreRoll before it, so that the decoder has
// settled by then, and the time marker carries the time of the first sample heard); and the
// DiscardPadding at the end of a block. A packet that fails to decode is replaced by concealment
// of the same length and counted, so the clock never skips.
//
// The samples heard of packets that follow each other go out together (AudioDecoderBase); a
// packet longer than a frame (up to 120 ms) goes out alone.
//
// Threads: construction on the main thread; the destructor on the thread that destroys the
// controller; the decode thread alone touches the libopus state; the count from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "AudioDecoderBase.h"
#include "OpusPacketDecoder.h"

class OpusDecoder : public AudioDecoderBase {
public:
    // SeekPreRoll when the container states none.
    static constexpr uint64_t kDefaultSeekPreRollNs = 80000000;

    // Sets the decoder up from the metadata's identification header and starts decoding; on any
    // refusal the decoder reports CodecUnsupported and never decodes.
    OpusDecoder(const AudioMetadata* metadata, FrameQueue<IEncodedFrame>* encodedFrames);
    ~OpusDecoder() override;

    // Packets replaced by concealment so far.
    uint32_t GetConcealedCount() const { return m_concealedCount.load(); }

private:
    void OnSeekMarker(const IEncodedFrame& marker, bool targetMarked) override;
    void DecodeBlock(const IEncodedFrame& block) override;
    bool EndsBeforeDecodeStart(const IEncodedFrame& block) const;
    uint32_t TrimmedByPadding(const IEncodedFrame& block, uint32_t samples) const;
    uint32_t SamplesNotHeard(uint64_t blockTime, uint64_t offset, uint32_t samples);
    void Gather(uint64_t blockTime, uint64_t offset, uint32_t samples);

    OpusPacketDecoder m_packets;
    uint64_t m_seekPreRoll = kDefaultSeekPreRollNs;
    uint64_t m_codecDelay = 0;
    // Decode thread: pre-skip samples still to drop; the block time before which samples are not
    // heard and blocks that end before which are not decoded (a seek's target with the codec
    // delay, and that less the pre-roll; 0 when none); whether the next samples need a time
    // marker before them.
    uint32_t m_preSkipLeft = 0;
    uint64_t m_heardFrom = 0;
    uint64_t m_decodeFrom = 0;
    bool m_markerDue = true;
    std::atomic<uint32_t> m_concealedCount{0};
};
