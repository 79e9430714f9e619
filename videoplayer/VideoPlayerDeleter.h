// VideoPlayerDeleter: destroys the controllers of destroyed players off the main thread.
// Destroying a controller joins every worker thread of the playback, so a player's destructor
// hands its controller, with references to the stream and the sink the controller reads, to a
// short-lived thread, which noxcore's starter thread makes and joins (so that the main thread
// waits for neither); the reaper, called on every host tick, drops the references of the
// finished ones on the main thread, so the stream and the sink outlive the controller.
//
// A player's stream claim goes with its controller: it is given up on the record's thread as soon
// as the controller is gone, so that a newer player's reader goes on without waiting for a tick.
//
// At interpreter exit the module's exit handler calls Shutdown (after the host has ended the
// streams whose reads could wait): it waits a few seconds at most for the pending teardowns; one
// that has not finished by then is left behind with a log line. From then on DeferDestroy
// destroys at once, on the calling thread (players still alive are destroyed while the
// interpreter finalises, when no tick will reap them again).
//
// Threads: DeferDestroy, OnTick and Shutdown on the main thread (the one that first handed a
// controller over; ticks from any other are skipped); DestroyController on the record's
// own thread, which shares only `done` with the main thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "NoxThread.h"
#include "Semaphore.h"
#include "ThreadChecker.h"
#include "TrackableContainer.h"
#include "VireEvents.h"

class StreamClaim;
class VideoController;
struct IAudioSinkExposed;
struct IVireStream;

class VideoPlayerDeleter final : public IVireEvents, public ScriptThreadBound {
public:
    // How long Shutdown waits for the pending teardowns, in all.
    static constexpr uint32_t kShutdownWaitMs = 5000;

    // Takes ownership of `controller` and `claim` (either may be null) and a reference on
    // `stream` and `audioSink` (either may be null) until the controller is gone; the caller
    // keeps its own references.
    static void DeferDestroy(VideoController* controller, IVireStream* stream, IAudioSinkExposed* audioSink,
                             StreamClaim* claim = nullptr);
    // Waits up to `waitMs` for the pending teardowns and reaps them; those still running are left
    // behind (a later tick still reaps one that finishes). Later hand-overs are destroyed at once.
    static void Shutdown(uint32_t waitMs = kShutdownWaitMs);
    // Hand-overs not reaped yet.
    static size_t PendingCount();
    // Hand-overs whose controller is gone, waiting for the next tick to reap them.
    static size_t FinishedCount();

    // The reaper.
    void OnTick(uint64_t timestamp) override;

    ~VideoPlayerDeleter();

private:
    struct PlayerData {
        VideoController* controller = nullptr;
        IVireStream* stream = nullptr;
        IAudioSinkExposed* audioSink = nullptr;
        StreamClaim* claim = nullptr;
        std::atomic<int32_t> done{0};
        Semaphore finished;  // signalled once `done` is set, for Shutdown's wait
        NoxThread thread;

        // The thread routine (or, when the system refuses the thread, the starter thread's):
        // destroys the controller, gives the claim up, then sets done.
        void DestroyController();
        // What the thread does, on whichever thread does it.
        void DestroyPlayback();
        bool IsReapable() const;
    };

    VideoPlayerDeleter() = default;
    VideoPlayerDeleter(const VideoPlayerDeleter&) = delete;
    VideoPlayerDeleter& operator=(const VideoPlayerDeleter&) = delete;

    static VideoPlayerDeleter& Instance();
    PlayerData* StartTeardown(VideoController* controller, IVireStream* stream, IAudioSinkExposed* audioSink,
                              StreamClaim* claim);
    bool Append(PlayerData* record);
    // What a reap takes: the records a tick can take without waiting (Reapable), those whose
    // controller is gone (Finished: their threads may still be joined), or all of them, waiting.
    enum class Reaping { Reapable, Finished, All };
    void Reap(Reaping reaping);
    bool WaitForTeardowns(uint32_t waitMs);
    void LeaveBehindUnfinished();
    void RemoveAt(size_t index);
    static void DestroyRecord(PlayerData* record);

    // Allocated with the first record and given back whenever the list empties, so that an idle
    // process holds no block for it.
    std::optional<TrackableVector<PlayerData*>> m_players;
    bool m_registered = false;
    bool m_synchronous = false;
};
