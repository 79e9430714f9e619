#include "VideoPlayerDeleter.h"

#include <chrono>

#include "IAudioSinkExposed.h"
#include "IVireStream.h"
#include "ModuleLog.h"
#include "NOXMemory.h"
#include "StreamClaim.h"
#include "VideoController.h"
#include "VireDiagnostics.h"

VideoPlayerDeleter& VideoPlayerDeleter::Instance() {
    static VideoPlayerDeleter deleter;
    return deleter;
}

VideoPlayerDeleter::~VideoPlayerDeleter() {
    // Only reached at process exit; a joinable thread must not be left behind, except one that
    // Shutdown gave up on.
    Reap(m_synchronous ? Reaping::Finished : Reaping::All);
    if (m_registered) VeOS->UnregisterEventListener(this, 0);
}

void VideoPlayerDeleter::DeferDestroy(VideoController* controller, IVireStream* stream, IAudioSinkExposed* audioSink,
                                      StreamClaim* claim) {
    VideoPlayerDeleter& deleter = Instance();
    if (deleter.m_synchronous) {
        NoxDeleteTracked(controller);
        StreamClaim::GiveUp(claim);
        return;
    }
    PlayerData* record = deleter.StartTeardown(controller, stream, audioSink, claim);
    if (record == nullptr) return;
    if (!deleter.m_registered) {
        VeOS->RegisterEventListener(&deleter, 0);
        deleter.m_registered = true;
    }
    if (!deleter.Append(record)) DestroyRecord(record);  // waits for the thread: no room to keep it
}

// The record with its thread running, or null when the controller was destroyed here instead
// (no record, or no thread); either way every reference taken is given back exactly once.
VideoPlayerDeleter::PlayerData* VideoPlayerDeleter::StartTeardown(VideoController* controller, IVireStream* stream,
                                                                 IAudioSinkExposed* audioSink, StreamClaim* claim) {
    auto* record = NoxNewTracked<PlayerData>("PlayerData", __FILE__, __LINE__);
    if (record == nullptr) {
        NoxDeleteTracked(controller);
        StreamClaim::GiveUp(claim);
        return nullptr;
    }
    record->controller = controller;
    record->claim = claim;
    if (stream != nullptr) stream->AddRef();
    record->stream = stream;
    if (audioSink != nullptr) audioSink->AddRef();
    record->audioSink = audioSink;
    record->done.store(0);
    // Made by noxcore's starter thread, so that the main thread does not wait for it; when the
    // system refuses it, the starter thread does the teardown itself.
    if (!record->thread.StartDeferred(&PlayerData::DestroyController, record, &PlayerData::DestroyController)) {
        DestroyRecord(record);
        return nullptr;
    }
    return record;
}

bool VideoPlayerDeleter::Append(PlayerData* record) {
    if (!m_players) m_players.emplace("VideoPlayerDeleter::m_players");
    return m_players->push_back(record);
}

// The starter thread joins this one as it ends, so that the tick that reaps the record does not
// wait for the system to free the thread's stack.
void VideoPlayerDeleter::PlayerData::DestroyController() {
    tmTaskletZone zone(2, "VideoPlayerDeleter::DestroyController");
    DestroyPlayback();
    thread.JoinSoon();
    done.store(1, std::memory_order_release);
    finished.Signal();
}

// The controller is gone and the thread joined (or never made).
bool VideoPlayerDeleter::PlayerData::IsReapable() const {
    return done.load(std::memory_order_acquire) != 0 && thread.HasEnded();
}

void VideoPlayerDeleter::PlayerData::DestroyPlayback() {
    NoxDeleteTracked(controller);
    controller = nullptr;
    StreamClaim::GiveUp(claim);
    claim = nullptr;
}

void VideoPlayerDeleter::OnTick(uint64_t /*timestamp*/) {
    if (TicksOnScriptThread("VideoPlayerDeleter: ticked on a thread other than the players' one; such ticks are skipped"))
        Reap(Reaping::Reapable);
}

void VideoPlayerDeleter::Shutdown(uint32_t waitMs) {
    VideoPlayerDeleter& deleter = Instance();
    if (!deleter.WaitForTeardowns(waitMs)) deleter.LeaveBehindUnfinished();
    deleter.m_synchronous = true;
}

// Reaps what finishes within `waitMs` of real time (the runtime clock may be a manual one that
// stands still), waiting for each pending teardown's signal in turn; true when nothing is
// pending any more. A record's semaphore outlives its thread: a record still running is never
// freed.
bool VideoPlayerDeleter::WaitForTeardowns(uint32_t waitMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        Reap(Reaping::Finished);
        if (!m_players) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        (*m_players)[0]->finished.WaitFor(static_cast<uint32_t>(left));
    }
}

// A teardown still running is not joined: its record stays in the list, and a later tick reaps
// it should it finish (the process exits without waiting for it).
void VideoPlayerDeleter::LeaveBehindUnfinished() {
    for (size_t i = 0; m_players && i < m_players->size(); ++i)
        LogModuleLine("VideoPlayerDeleter: a player's teardown did not finish at exit; it is left behind");
}

size_t VideoPlayerDeleter::PendingCount() {
    const VideoPlayerDeleter& deleter = Instance();
    return deleter.m_players ? deleter.m_players->size() : 0;
}

size_t VideoPlayerDeleter::FinishedCount() {
    const VideoPlayerDeleter& deleter = Instance();
    if (!deleter.m_players) return 0;
    size_t finished = 0;
    for (const PlayerData* record : *deleter.m_players)
        if (record->IsReapable()) ++finished;
    return finished;
}

// Reaps the records that `reaping` takes (All waits for every one). A record leaves the list
// before its references go, so that whatever their release runs finds the list consistent.
void VideoPlayerDeleter::Reap(Reaping reaping) {
    size_t index = 0;
    while (m_players && index < m_players->size()) {
        PlayerData* record = (*m_players)[index];
        const bool taken = reaping == Reaping::All || (reaping == Reaping::Reapable && record->IsReapable()) ||
                           (reaping == Reaping::Finished && record->done.load(std::memory_order_acquire) != 0);
        if (!taken) {
            ++index;
            continue;
        }
        RemoveAt(index);
        DestroyRecord(record);
    }
    if (m_players && m_players->empty()) m_players.reset();
}

void VideoPlayerDeleter::RemoveAt(size_t index) { m_players->erase(m_players->begin() + index); }

void VideoPlayerDeleter::DestroyRecord(PlayerData* record) {
    if (record->thread.IsJoinable()) record->thread.Join();
    if (record->audioSink != nullptr) record->audioSink->Release();
    if (record->stream != nullptr) record->stream->Release();
    record->DestroyPlayback();
    NoxDeleteTracked(record);
}
