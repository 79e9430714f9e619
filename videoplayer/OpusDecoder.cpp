#include "OpusDecoder.h"

#include <cstring>

#include "AudioTime.h"

OpusDecoder::OpusDecoder(const AudioMetadata* metadata, FrameQueue<IEncodedFrame>* encodedFrames)
    : AudioDecoderBase({"OpusDecoder", "OpusDecoder::m_pool", "OpusDecoder::m_gathered", "OpusDecoder::DecodeThread"},
                       encodedFrames) {
    if (metadata->codec != AudioCodecOpus) return;
    const CodecInitializationData& header = metadata->codecData[0];
    if (!m_packets.Open(header.data, header.size, metadata->channels)) return;
    // Room for a whole frame's gathering, or for the longest packet alone when that is longer.
    const uint32_t gatherSamples = kFrameSamples > OpusPacketDecoder::kMaxPacketSamples
                                       ? kFrameSamples
                                       : OpusPacketDecoder::kMaxPacketSamples;
    if (!ReserveGathering(m_packets.GetChannels(), gatherSamples, OpusPacketDecoder::kRate)) return;
    if (metadata->seekPreRoll != 0) m_seekPreRoll = metadata->seekPreRoll;
    m_codecDelay = metadata->codecDelay;
    m_preSkipLeft = m_packets.GetPreSkip();
    StartDecoding();
}

OpusDecoder::~OpusDecoder() { StopDecoding(); }

// Blocks are timed before the CodecDelay comes off, so the target is moved onto their timeline.
// The pre-skip counts from the first packet of the stream, which a seek need not decode; the
// delay states the same time, so the target moved by it leaves the pre-skip unheard as well. The
// first sample heard is the target's (within a sample): the target's time marker times it.
void OpusDecoder::OnSeekMarker(const IEncodedFrame& marker, bool targetMarked) {
    m_packets.Reset();
    m_preSkipLeft = 0;
    const uint64_t target = marker.GetSeekTarget();
    m_heardFrom = target > UINT64_MAX - m_codecDelay ? UINT64_MAX : target + m_codecDelay;
    m_decodeFrom = m_heardFrom > m_seekPreRoll ? m_heardFrom - m_seekPreRoll : 0;
    m_markerDue = !targetMarked;
}

void OpusDecoder::DecodeBlock(const IEncodedFrame& block) {
    if (EndsBeforeDecodeStart(block)) return;
    // After damaged data the blocks do not continue the ones before: the decoder starts afresh,
    // and silence fills the gap up to the next samples.
    if (block.FollowsGap()) {
        PushGathered();
        m_packets.Reset();
        MarkGap();
    }
    const uint64_t blockTime = block.GetTimestamp();
    const uint32_t count = block.GetFrameCount();
    uint64_t offset = 0;  // samples of the block decoded before this packet
    for (uint32_t i = 0; i < count && !IsStopping(); ++i) {
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        if (!block.GetFrameData(i, &data, &size)) continue;
        // What is gathered goes first when the packet would take it past a frame; alone, any
        // packet fits.
        PcmGatherer& gathered = Gathered();
        if (gathered.GetCount() + m_packets.RoomNeeded(data, size) > kFrameSamples) PushGathered();
        bool concealed = false;
        uint32_t samples = m_packets.Decode(data, size, gathered.GetFree(), gathered.GetRoom(), concealed);
        if (concealed) m_concealedCount.fetch_add(1);
        const uint64_t decoded = samples;
        if (i + 1 == count) samples = TrimmedByPadding(block, samples);
        Gather(blockTime, offset, samples);
        offset += decoded;
    }
}

// Before a seek's target less the pre-roll nothing needs decoding: the decoder settles within the
// pre-roll.
bool OpusDecoder::EndsBeforeDecodeStart(const IEncodedFrame& block) const {
    if (m_decodeFrom == 0) return false;
    uint64_t samples = 0;
    const uint32_t count = block.GetFrameCount();
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        if (block.GetFrameData(i, &data, &size)) samples += OpusPacketDecoder::PacketSamples(data, size);
    }
    return block.GetTimestamp() + SamplesToNs(samples, OpusPacketDecoder::kRate) <= m_decodeFrom;
}

// The samples left once the block's DiscardPadding is taken off the end (of its last packet).
uint32_t OpusDecoder::TrimmedByPadding(const IEncodedFrame& block, uint32_t samples) const {
    int64_t padding = 0;
    if (!block.GetDiscardPadding(&padding) || padding <= 0) return samples;
    const uint64_t trimmed = NsToSamplesRoundingUp(static_cast<uint64_t>(padding), OpusPacketDecoder::kRate);
    return trimmed >= samples ? 0 : samples - static_cast<uint32_t>(trimmed);
}

// How many samples at the front of this packet are not heard: what is left of the pre-skip, or
// those before a seek's target. Reaching the first sample heard ends both.
uint32_t OpusDecoder::SamplesNotHeard(uint64_t blockTime, uint64_t offset, uint32_t samples) {
    uint64_t dropped = m_preSkipLeft;
    if (m_heardFrom != 0) {
        const uint64_t packetTime = blockTime + SamplesToNs(offset, OpusPacketDecoder::kRate);
        const uint64_t before = m_heardFrom > packetTime
                                    ? NsToSamplesRoundingUp(m_heardFrom - packetTime, OpusPacketDecoder::kRate)
                                    : 0;
        if (before > dropped) dropped = before;
    }
    if (dropped >= samples) {
        m_preSkipLeft -= m_preSkipLeft < samples ? m_preSkipLeft : samples;
        return samples;
    }
    m_preSkipLeft = 0;
    m_heardFrom = 0;
    m_decodeFrom = 0;
    return static_cast<uint32_t>(dropped);
}

// The packet's samples that are heard (decoded behind what is gathered) join the gathered ones;
// the first ones heard at the start or after a seek are led by a time marker.
void OpusDecoder::Gather(uint64_t blockTime, uint64_t offset, uint32_t samples) {
    const uint32_t skipped = SamplesNotHeard(blockTime, offset, samples);
    if (skipped == samples || IsStopping()) return;
    const uint32_t channels = m_packets.GetChannels();
    const uint32_t heard = samples - skipped;
    const uint64_t firstHeardInBlocks = blockTime + SamplesToNs(offset + skipped, OpusPacketDecoder::kRate);
    const uint64_t firstHeard = firstHeardInBlocks > m_codecDelay ? firstHeardInBlocks - m_codecDelay : 0;
    if (m_markerDue) {
        // Without its marker the sink would time these samples from before the seek, so while no
        // marker can be had the samples are dropped and the next packet tries again.
        if (!PushTimeMarker(firstHeard)) return;
        m_markerDue = false;
    }
    float* free = Gathered().GetFree();
    if (skipped != 0) std::memmove(free, free + uint64_t{skipped} * channels, sizeof(float) * heard * channels);
    Gathered().Add(heard, firstHeard);
}
