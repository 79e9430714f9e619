// Shared by the hardening tests: a player on the real pipeline (real stream, parser, decoders and
// sink) driven from the test on the manual clock, with a texture made as soon as the picture
// size is known, so that what the script would see (state, error text, pictures written) is
// what the test checks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "EbmlWriter.h"
#include "IAudioSinkExposed.h"
#include "PlayerState.h"
#include "RootRefLockWR.h"
#include "Sonus2Sink.h"
#include "TestSupport.h"
#include "VideoPlayer.h"
#include "VideoPlayerDeleter.h"
#include "VireDeviceControl.h"
#include "VireRuntimeObjects.h"
#include "WaveOutAudioSink.h"

namespace Hardening {

enum class SinkKind { None, WaveOut, HostEngine };

inline const char* SinkName(SinkKind kind) {
    switch (kind) {
        case SinkKind::None: return "NoSink";
        case SinkKind::WaveOut: return "WaveOut";
        case SinkKind::HostEngine: return "HostEngine";
    }
    return "?";
}

using Player = RootRefLockWR<VideoPlayer>;

// A new sink of that kind holding one reference, or null for SinkKind::None; the host-engine
// sink plays on the runtime's engine, on its own channel.
inline IAudioSinkExposed* MakeSink(SinkKind kind, int32_t channel = 0) {
    if (kind == SinkKind::WaveOut) return RootRefLockWR<WaveOutAudioSink>::New();
    if (kind != SinkKind::HostEngine) return nullptr;
    auto* sink = RootRefLockWR<Sonus2Sink>::New();
    if (sink != nullptr)
        sink->SetEngine(VireRuntime::Sonus2GetAudioFunction(), VireRuntime::Sonus2GetPositionFunction(), channel);
    return sink;
}

// Live tracked blocks by tag (tags with none left out).
inline std::map<std::string, uint64_t> LiveBlocksByTag() {
    std::map<std::string, uint64_t> live;
    for (const auto& entry : VireRuntime::MemoryByTag()) live[entry.first] = entry.second.liveBlocks;
    return live;
}

// --- a longer file made from a fixture ---

using Bytes = Ebml::Bytes;

inline Bytes ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// One EBML element of a file: where its ID, its payload and its end lie.
struct EbmlElement {
    uint64_t id = 0;
    size_t start = 0;
    size_t payload = 0;
    size_t end = 0;
};

// The element at `at`, or false when the bytes there are not one that fits in `limit`. Sizes
// of "unknown" are not expected (the fixtures made longer are sized).
inline bool ReadElement(const Bytes& bytes, size_t at, size_t limit, EbmlElement& element) {
    auto vintLength = [&](size_t where) -> int {
        if (where >= limit) return 0;
        for (int length = 1; length <= 8; ++length)
            if (bytes[where] & (0x80 >> (length - 1))) return length;
        return 0;
    };
    const int idLength = vintLength(at);
    if (idLength == 0 || idLength > 4 || at + static_cast<size_t>(idLength) > limit) return false;
    element.id = 0;
    for (int i = 0; i < idLength; ++i) element.id = element.id << 8 | bytes[at + static_cast<size_t>(i)];
    const size_t sizeAt = at + static_cast<size_t>(idLength);
    const int sizeLength = vintLength(sizeAt);
    if (sizeLength == 0 || sizeAt + static_cast<size_t>(sizeLength) > limit) return false;
    uint64_t size = bytes[sizeAt] & (0xFFu >> sizeLength);
    for (int i = 1; i < sizeLength; ++i) size = size << 8 | bytes[sizeAt + static_cast<size_t>(i)];
    element.start = at;
    element.payload = sizeAt + static_cast<size_t>(sizeLength);
    if (size > limit - element.payload) return false;
    element.end = element.payload + static_cast<size_t>(size);
    return true;
}

// The big-endian unsigned integer that fills the element's payload.
inline uint64_t ReadUint(const Bytes& bytes, const EbmlElement& element) {
    uint64_t value = 0;
    for (size_t i = element.payload; i < element.end; ++i) value = value << 8 | bytes[i];
    return value;
}

// The Cluster at `cluster` with its Timecode moved by `deltaMs`, rewritten with an eight-byte
// Timecode (the moved value may not fit the old one); empty when it has no Timecode.
inline Bytes ShiftedCluster(const Bytes& source, const EbmlElement& cluster, uint64_t deltaMs) {
    Bytes children;
    uint64_t timecode = 0;
    bool found = false;
    EbmlElement child;
    for (size_t at = cluster.payload; ReadElement(source, at, cluster.end, child); at = child.end) {
        if (child.id == Ebml::Id::kTimecode && !found) {
            timecode = ReadUint(source, child);
            found = true;
            continue;
        }
        children.insert(children.end(), source.begin() + static_cast<std::ptrdiff_t>(child.start),
                        source.begin() + static_cast<std::ptrdiff_t>(child.end));
    }
    if (!found) return Bytes();
    return Ebml::Element(Ebml::Id::kCluster, Ebml::Join({Ebml::Uint(Ebml::Id::kTimecode, timecode + deltaMs, 8), children}), 8);
}

// The fixture played `copies` times in a row as one file: its EBML header, a Segment of unknown
// size holding its Info (whose Duration stays that of one copy) and Tracks, then its Clusters
// `copies` times, each copy's Cluster timecodes moved on by the fixture's duration (in
// milliseconds). No SeekHead or Cues, as in a live stream. Empty when the fixture's layout is
// not the expected one.
inline Bytes RepeatedMedia(const std::string& path, uint32_t copies, uint64_t durationMs) {
    const Bytes source = ReadFile(path);
    EbmlElement header, segment;
    if (!ReadElement(source, 0, source.size(), header) || !ReadElement(source, header.end, source.size(), segment))
        return Bytes();
    Bytes out(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(header.end));
    const uint8_t unknownSegment[] = {0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    out.insert(out.end(), std::begin(unknownSegment), std::end(unknownSegment));
    std::vector<EbmlElement> clusters;
    EbmlElement child;
    for (size_t at = segment.payload; ReadElement(source, at, segment.end, child); at = child.end) {
        if (child.id == Ebml::Id::kInfo || child.id == Ebml::Id::kTracks)
            out.insert(out.end(), source.begin() + static_cast<std::ptrdiff_t>(child.start),
                       source.begin() + static_cast<std::ptrdiff_t>(child.end));
        if (child.id == Ebml::Id::kCluster) clusters.push_back(child);
    }
    for (uint32_t copy = 0; copy < copies; ++copy) {
        for (const EbmlElement& cluster : clusters) {
            const Bytes shifted = ShiftedCluster(source, cluster, copy * durationMs);
            if (shifted.empty()) return Bytes();
            out.insert(out.end(), shifted.begin(), shifted.end());
        }
    }
    return out;
}

// A growing stream holding the first `bytes` of `data`.
inline IVireGrowingStream* GrowingStreamWith(const Bytes& data, size_t bytes) {
    IVireGrowingStream* stream = VireRuntime::CreateGrowingStream();
    if (stream != nullptr && !stream->Append(data.data(), std::min(bytes, data.size()))) {
        stream->Release();
        return nullptr;
    }
    return stream;
}

// Real time the workers get after each tick of the manual clock.
constexpr uint32_t kBreathMs = 1;
// One host tick of media time on the manual clock.
constexpr uint64_t kTickNs = 20000000;

// One host tick for every player (and the deleter's reaper), then the clock moves by `advanceNs`
// and the workers get a moment.
inline void HostTick(TestSupport::ManualClock& clock, uint64_t advanceNs = kTickNs) {
    VireRuntime::Tick();
    clock.AdvanceNs(advanceNs);
    NoxThreadSleep(kBreathMs);
}

// Ticks until every dropped player has been reaped; the number of ticks it took, or -1.
inline int ReapAll(TestSupport::ManualClock& clock, int guardTicks = 20000) {
    for (int ticks = 0; ticks < guardTicks; ++ticks) {
        if (VideoPlayerDeleter::PendingCount() == 0) return ticks;
        HostTick(clock, 0);
    }
    return -1;
}

// One player with its stream and sink, all referenced by the rig until it lets them go.
class PlayerRig {
public:
    // Takes over the caller's reference on `stream`.
    PlayerRig(IVireStream* stream, SinkKind sinkKind, int32_t channel = 0)
        : m_stream(stream), m_sink(MakeSink(sinkKind, channel)), m_player(Player::New()) {}
    PlayerRig(const std::string& path, SinkKind sinkKind, int32_t channel = 0)
        : PlayerRig(VireRuntime::OpenFileStream(path.c_str(), nullptr), sinkKind, channel) {}
    ~PlayerRig() {
        ReleasePlayer();
        ReleaseTexture();
        if (m_sink != nullptr) m_sink->Release();
        if (m_stream != nullptr) m_stream->Release();
    }
    PlayerRig(const PlayerRig&) = delete;
    PlayerRig& operator=(const PlayerRig&) = delete;

    bool Made() const { return m_stream != nullptr && m_player != nullptr; }
    bool Initialize(bool looped = false, uint32_t audioTrack = 0) {
        return Made() && m_player->Initialize(m_stream, m_sink, audioTrack, looped).Succeeded();
    }

    // After each host tick: a texture of the picture's size once playback has begun.
    void AfterTick() {
        if (m_player == nullptr || m_texture != nullptr || GetState() < State::PLAYING) return;
        VideoInfo info;
        if (!m_player->GetVideoInfo(info).Succeeded() || info.count < 2) return;
        m_texture = VireRuntime::CreateTexture(info.entries[0].value, info.entries[1].value);
        if (m_texture != nullptr) m_player->SetBgraTexture(m_texture);
    }

    State GetState() const { return static_cast<State>(m_player->GetState()); }
    bool IsDone() const { return GetState() == State::DONE; }
    bool HasError() const { return !m_player->GetLastError().Succeeded(); }
    std::string ErrorText() const { return VideoPlayer::ErrorText(m_player->GetLastError()); }
    int64_t PicturesShown() const { return m_texture != nullptr ? m_texture->GetWriteCount() : 0; }

    // Drops the last reference on the player; how long that took on this thread.
    std::chrono::nanoseconds ReleasePlayer() {
        if (m_player == nullptr) return std::chrono::nanoseconds{0};
        const auto started = std::chrono::steady_clock::now();
        m_player->Release();
        const auto took = std::chrono::steady_clock::now() - started;
        m_player = nullptr;
        return std::chrono::duration_cast<std::chrono::nanoseconds>(took);
    }
    void ReleaseTexture() {
        if (m_texture != nullptr) m_texture->Release();
        m_texture = nullptr;
    }

    Player& player() { return *m_player; }
    IAudioSinkExposed* sink() { return m_sink; }
    IVireStream* stream() { return m_stream; }

private:
    IVireStream* m_stream;
    IAudioSinkExposed* m_sink;
    Player* m_player;
    ILumTextureProbe* m_texture = nullptr;
};

// Ticks (moving the clock by `advanceNs` each time) until `done()` holds; false after
// `guardTicks`, a guard against a hang only.
inline bool TickUntil(TestSupport::ManualClock& clock, const std::function<bool()>& done,
                      uint64_t advanceNs = kTickNs, int guardTicks = 20000) {
    for (int tick = 0; tick < guardTicks; ++tick) {
        if (done()) return true;
        HostTick(clock, advanceNs);
    }
    return done();
}

// Plays the rig's file to DONE or an error: false when neither came.
inline bool PlayToEnd(TestSupport::ManualClock& clock, PlayerRig& rig, int guardTicks = 20000) {
    return TickUntil(
        clock,
        [&rig] {
            rig.AfterTick();
            return rig.IsDone() || rig.HasError();
        },
        kTickNs, guardTicks);
}

}  // namespace Hardening
