#include "VideoPlayerDeleter.h"

#include "IAudioSinkExposed.h"
#include "IVireStream.h"
#include "NOXMemory.h"
#include "VideoController.h"
#include "VireDiagnostics.h"

VideoPlayerDeleter& VideoPlayerDeleter::Instance() {
    static VideoPlayerDeleter deleter;
    return deleter;
}

VideoPlayerDeleter::~VideoPlayerDeleter() {
    // Only reached at process exit; a joinable thread must not be left behind.
    Reap(true);
    if (m_registered) VeOS->UnregisterEventListener(this, 0);
}

void VideoPlayerDeleter::DeferDestroy(VideoController* controller, IVireStream* stream, IAudioSinkExposed* audioSink) {
    VideoPlayerDeleter& deleter = Instance();
    if (deleter.m_synchronous) {
        NoxDeleteTracked(controller);
        return;
    }
    PlayerData* record = deleter.StartTeardown(controller, stream, audioSink);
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
                                                                 IAudioSinkExposed* audioSink) {
    auto* record = NoxNewTracked<PlayerData>("PlayerData", __FILE__, __LINE__);
    if (record == nullptr) {
        NoxDeleteTracked(controller);
        return nullptr;
    }
    record->controller = controller;
    if (stream != nullptr) stream->AddRef();
    record->stream = stream;
    if (audioSink != nullptr) audioSink->AddRef();
    record->audioSink = audioSink;
    record->done.store(0);
    if (!record->thread.Start(&PlayerData::DestroyController, record)) {
        DestroyRecord(record);
        return nullptr;
    }
    return record;
}

bool VideoPlayerDeleter::Append(PlayerData* record) {
    if (!m_players) m_players.emplace("VideoPlayerDeleter::m_players");
    return m_players->push_back(record);
}

void VideoPlayerDeleter::PlayerData::DestroyController() {
    tmTaskletZone zone(2, "VideoPlayerDeleter::DestroyController");
    NoxDeleteTracked(controller);
    controller = nullptr;
    done.store(1, std::memory_order_release);
}

void VideoPlayerDeleter::OnTick(uint64_t /*timestamp*/) { Reap(false); }

void VideoPlayerDeleter::Shutdown() {
    VideoPlayerDeleter& deleter = Instance();
    deleter.Reap(true);
    deleter.m_synchronous = true;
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
        if (record->done.load(std::memory_order_acquire) != 0) ++finished;
    return finished;
}

// Reaps every record whose controller is gone (all of them, waiting, with `waitForAll`). A record
// leaves the list before its references go, so that whatever their release runs finds the list
// consistent.
void VideoPlayerDeleter::Reap(bool waitForAll) {
    size_t index = 0;
    while (m_players && index < m_players->size()) {
        PlayerData* record = (*m_players)[index];
        if (!waitForAll && record->done.load(std::memory_order_acquire) == 0) {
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
    NoxDeleteTracked(record->controller);
    NoxDeleteTracked(record);
}
