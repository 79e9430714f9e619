// The controller's view of an audio output. Borrowed by the controller, never destroyed by it.
// Main thread, except Stop, which runs where the controller is destroyed.
#pragma once

#include <cstdint>

#include "FrameQueue.h"
#include "Metadata.h"

class IAudioSink {
public:
    virtual ~IAudioSink() = default;
    // Starts taking frames from the queue on the sink's own thread; both stay valid until Stop.
    virtual void Start(const AudioMetadata* metadata, FrameQueue<PcmFrame>* queue) = 0;
    virtual void Stop() = 0;
    virtual void Pause() = 0;   // nesting
    virtual void Resume() = 0;  // undoes one Pause
    virtual uint64_t GetPosition() = 0;  // media time of the audio being heard
    virtual bool IsFinished() = 0;       // queue finished and every sample taken has been played
};
