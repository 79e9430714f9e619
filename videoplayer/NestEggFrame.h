// One demuxed block on its way to a decoder, or a seek marker (no block; its time is the time
// of the first block read after a seek). Made by the parser's read thread; then used by one
// thread at a time: its queue, then the decoder that popped it, which deletes it.
#pragma once

#include <cstdint>

#include "IEncodedFrame.h"
#include "nestegg.h"

class NestEggFrame final : public IEncodedFrame {
public:
    // A block. `ownsPacket` is false when the parser retains the packet for looped replay; the
    // frame then only refers to it, and several frames (one per pass) may share it.
    NestEggFrame(nestegg_packet* packet, bool ownsPacket, uint64_t timeOffset, bool beforeSeekTarget,
                 bool followsGap = false);
    // A seek marker stamped with `time`, for a seek to `seekTarget`.
    NestEggFrame(uint64_t time, uint64_t seekTarget);
    ~NestEggFrame() override;
    NestEggFrame(const NestEggFrame&) = delete;
    NestEggFrame& operator=(const NestEggFrame&) = delete;

    uint32_t GetFrameCount() const override;
    uint64_t GetTimestamp() const override;
    bool IsMarker() const override;
    bool GetFrameData(uint32_t index, const uint8_t** data, uint32_t* size) const override;
    bool GetAdditionalData(const uint8_t** data, uint32_t* size) const override;
    bool IsBeforeSeekTarget() const override;
    bool FollowsGap() const override { return m_followsGap; }
    bool GetDiscardPadding(int64_t* padding) const override;
    bool GetDuration(uint64_t* duration) const override;
    uint32_t GetTrack() const override;
    uint64_t GetLoopOffset() const override { return m_packet != nullptr ? m_timeOffset : 0; }
    uint64_t GetSeekTarget() const override;

    // A block's time moved by a loop offset, held at the largest time rather than wrapping.
    static uint64_t ShiftedTime(uint64_t time, uint64_t offset) {
        return time > UINT64_MAX - offset ? UINT64_MAX : time + offset;
    }

private:
    nestegg_packet* m_packet;
    bool m_ownsPacket;
    uint64_t m_timeOffset;  // added to the block's time; a marker's whole time
    bool m_beforeSeekTarget;
    bool m_followsGap = false;
    uint64_t m_seekTarget;  // a marker's
};
