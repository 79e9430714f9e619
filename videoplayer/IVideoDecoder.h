// VP8/VP9 decoding into BGRA pictures; owned by the controller.
#pragma once

#include <cstdint>

#include "FrameQueue.h"
#include "IEncodedFrame.h"
#include "Metadata.h"

class IVideoDecoder {
public:
    virtual ~IVideoDecoder() = default;
    virtual FrameQueue<VideoFrame>* GetFrameQueue() = 0;  // CountLimit 5, consumed by the controller
    virtual void SetSkipThreshold(uint64_t mediaTime) = 0;
    virtual int GetError() = 0;  // a CodecError
};

// Null unless the codec is VP8 or VP9, or when the decoder cannot be allocated.
IVideoDecoder* CreateVideoDecoder(const VideoMetadata* metadata, FrameQueue<IEncodedFrame>* packets);
