// One demuxed block, still encoded, or a seek marker. Made by the parser's reader thread,
// owned by a packet queue and then by the decoder that popped it; deleted through the virtual
// destructor with NoxDeleteTracked.
#pragma once

#include <cstdint>

class IEncodedFrame {
public:
    virtual ~IEncodedFrame() = default;
    virtual uint32_t GetFrameCount() const = 0;  // laced frames; 0 for a seek marker
    virtual uint64_t GetTimestamp() const = 0;
    virtual bool IsMarker() const = 0;
    virtual bool GetFrameData(uint32_t index, const uint8_t** data, uint32_t* size) const = 0;
    virtual bool GetAdditionalData(const uint8_t** data, uint32_t* size) const = 0;  // BlockAddID 1
    virtual bool IsBeforeSeekTarget() const = 0;
    // The first block of its track after damaged data that the reader skipped: the blocks it
    // would build on may be missing.
    virtual bool FollowsGap() const { return false; }
    // A block's DiscardPadding: ns of audio to drop at its end. False when the block states none.
    virtual bool GetDiscardPadding(int64_t* /*padding*/) const { return false; }
    // A block's BlockDuration in ns. False when the block states none.
    virtual bool GetDuration(uint64_t* /*duration*/) const { return false; }
    // Where the loop pass the block was replayed in starts on the timeline (0 for the file read
    // once): blocks of one pass share it.
    virtual uint64_t GetLoopOffset() const { return 0; }
    // The block's track, by its position in the file's track list.
    virtual uint32_t GetTrack() const { return 0; }
    // A seek marker's target: the time the seek asked for (the marker's own time is that of the
    // first block read after the seek, which may lie before it).
    virtual uint64_t GetSeekTarget() const { return GetTimestamp(); }
};
