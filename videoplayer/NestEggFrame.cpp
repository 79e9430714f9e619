/*
 * Wraps one nestegg packet, or none for a seek marker, so that decoders read blocks and markers
 * through the same calls. A null packet is what makes a frame a marker: calls that need block data
 * then return false or 0, while the times come from values given at construction.
 */
#include "NestEggFrame.h"

namespace {

// BlockAddID of the alpha picture that goes with a VP8 or VP9 block.
constexpr unsigned int kAlphaAdditionId = 1;

bool ToFrameBytes(unsigned char* bytes, size_t length, const uint8_t** data, uint32_t* size) {
    // A longer block is refused, since the cast would cut its size; the caller's outputs stay null
    // and 0.
    if (length > UINT32_MAX) return false;
    *data = bytes;
    *size = static_cast<uint32_t>(length);
    return true;
}

}  // namespace

NestEggFrame::NestEggFrame(nestegg_packet* packet, bool ownsPacket, uint64_t timeOffset, bool beforeSeekTarget,
                           bool followsGap)
    : m_packet(packet),
      m_ownsPacket(ownsPacket),
      m_timeOffset(timeOffset),
      m_beforeSeekTarget(beforeSeekTarget),
      m_followsGap(followsGap),
      m_seekTarget(0) {}

// The marker's time is kept as the offset, which GetTimestamp returns when there is no packet.
NestEggFrame::NestEggFrame(uint64_t time, uint64_t seekTarget)
    : m_packet(nullptr), m_ownsPacket(false), m_timeOffset(time), m_beforeSeekTarget(false), m_seekTarget(seekTarget) {}

NestEggFrame::~NestEggFrame() {
    // A packet retained for replay must outlive this frame, because later passes refer to it too.
    if (m_packet != nullptr && m_ownsPacket) nestegg_free_packet(m_packet);
}

uint32_t NestEggFrame::GetFrameCount() const {
    unsigned int count = 0;
    if (m_packet == nullptr || nestegg_packet_count(m_packet, &count) != 0) return 0;
    return count;
}

uint64_t NestEggFrame::GetTimestamp() const {
    uint64_t timestamp = 0;
    if (m_packet == nullptr || nestegg_packet_tstamp(m_packet, &timestamp) != 0) return m_timeOffset;
    // A block at 2 s in a pass offset by 10 s gets 12 s.
    return ShiftedTime(timestamp, m_timeOffset);
}

bool NestEggFrame::IsMarker() const { return m_packet == nullptr; }

bool NestEggFrame::GetFrameData(uint32_t index, const uint8_t** data, uint32_t* size) const {
    if (m_packet == nullptr) return false;
    *data = nullptr;
    *size = 0;
    unsigned char* bytes = nullptr;
    size_t length = 0;
    if (nestegg_packet_data(m_packet, index, &bytes, &length) != 0) return false;
    // The bytes still belong to the packet, so they must not be used after it is freed.
    return ToFrameBytes(bytes, length, data, size);
}

bool NestEggFrame::GetAdditionalData(const uint8_t** data, uint32_t* size) const {
    if (m_packet == nullptr) return false;
    *data = nullptr;
    *size = 0;
    unsigned char* bytes = nullptr;
    size_t length = 0;
    if (nestegg_packet_additional_data(m_packet, kAlphaAdditionId, &bytes, &length) != 0) return false;
    return ToFrameBytes(bytes, length, data, size);
}

bool NestEggFrame::IsBeforeSeekTarget() const { return m_beforeSeekTarget; }

bool NestEggFrame::GetDiscardPadding(int64_t* padding) const {
    return m_packet != nullptr && nestegg_packet_discard_padding(m_packet, padding) == 0;
}

bool NestEggFrame::GetDuration(uint64_t* duration) const {
    return m_packet != nullptr && nestegg_packet_duration(m_packet, duration) == 0;
}

uint32_t NestEggFrame::GetTrack() const {
    unsigned int track = 0;
    // 0 is also a valid track index, so only IsMarker tells a marker apart.
    if (m_packet == nullptr || nestegg_packet_track(m_packet, &track) != 0) return 0;
    return track;
}

uint64_t NestEggFrame::GetSeekTarget() const { return m_packet == nullptr ? m_seekTarget : GetTimestamp(); }
