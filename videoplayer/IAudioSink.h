// The controller's view of an audio output. Borrowed by the controller, never destroyed by it.
//
// A sink serves one playback at a time: its owner, the caller that started it last. Start by
// another caller takes the sink over (the previous owner's run ends, and its queue is let go
// before Start returns); Stop, Pause and Resume by anyone but the owner change nothing, so a
// teardown never stops a sink that a newer playback plays on. The pause depth is the owner's:
// a caller that is not the owner yet tells Start how many pauses it holds. Start, Stop, Pause
// and Resume are safe from any thread at the same time; GetPosition, IsFinished and IsOwnedBy
// are main-thread reads of the current owner's playback.
#pragma once

#include <cstdint>

#include "FrameQueue.h"
#include "Metadata.h"

class IAudioSink {
public:
    // Identifies a playback (its controller); never dereferenced.
    using Owner = const void*;
    // An output whose position stands this long on the runtime clock while it holds audio
    // counts as failed: the sink plays on without it, on a silent clock.
    static constexpr uint32_t kOutputStallLimitMs = 1000;

    virtual ~IAudioSink() = default;
    // Starts taking frames from the queue on the sink's own thread; both stay valid until the
    // owner's Stop or a takeover. `pauses` is the caller's pause depth, taken when it becomes
    // the owner (an owner's own pauses are counted already).
    virtual void Start(Owner owner, int32_t pauses, const AudioMetadata* metadata, FrameQueue<PcmFrame>* queue) = 0;
    virtual void Stop(Owner owner) = 0;    // the owner lets the sink go; its pauses go with it
    virtual void Pause(Owner owner) = 0;   // nesting
    virtual void Resume(Owner owner) = 0;  // undoes one Pause
    virtual uint64_t GetPosition() = 0;    // media time of the audio being heard
    virtual bool IsFinished() = 0;         // queue finished and every sample taken has been played
    virtual bool IsOwnedBy(Owner owner) = 0;
};
