// VP8/VP9/AV1 decoding into BGRA pictures; owned by the controller.
#pragma once

#include <cstdint>

#include "FrameQueue.h"
#include "IEncodedFrame.h"
#include "Metadata.h"

// What a video decoder has done since it was made, for the playback statistics.
struct VideoDecoderCounts {
    uint32_t parsed = 0;     // blocks taken from the packet queue
    uint32_t decoded = 0;    // pictures produced: put into the output queue, or skipped as late
    uint32_t skipped = 0;    // pictures skipped as late, by either stage
    uint32_t corrupted = 0;  // pictures lost to decode errors
};

class IVideoDecoder {
public:
    virtual ~IVideoDecoder() = default;
    virtual FrameQueue<VideoFrame>* GetFrameQueue() = 0;  // CountLimit 5, consumed by the controller
    virtual void SetSkipThreshold(uint64_t mediaTime) = 0;
    virtual int GetError() = 0;  // a CodecError
    virtual VideoDecoderCounts GetCounts() = 0;  // any thread
    // The controller's part of a seek, after the parser's: removes from the output every picture
    // decoded before the input's latest flush; pictures the decoder has already made from the
    // seek's blocks stay.
    virtual void DiscardPicturesFromBeforeSeek() = 0;
};

// Null unless the codec is VP8, VP9 or AV1, or when the decoder cannot be allocated.
IVideoDecoder* CreateVideoDecoder(const VideoMetadata* metadata, FrameQueue<IEncodedFrame>* packets);
