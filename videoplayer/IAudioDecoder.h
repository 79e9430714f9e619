// Vorbis or Opus decoding into pooled 16-bit PCM frames; owned by the controller.
#pragma once

#include "FrameQueue.h"
#include "IEncodedFrame.h"
#include "Metadata.h"

class IAudioDecoder {
public:
    virtual ~IAudioDecoder() = default;
    virtual FrameQueue<PcmFrame>* GetFrameQueue() = 0;  // CountLimit 30, consumed by the sink
    virtual int GetError() = 0;                          // a CodecError
    // Main thread: the decoder has taken up the latest seek of its input (its output leads with
    // the target's time marker), or its output has ended since; true before any seek.
    virtual bool HasTakenUpLatestSeek() { return true; }
};

// The decoder of the track's codec (Vorbis or Opus); null for another codec, or when the
// decoder or the memory it gathers its samples in cannot be allocated.
IAudioDecoder* CreateAudioDecoder(const AudioMetadata* metadata, FrameQueue<IEncodedFrame>* packets);
