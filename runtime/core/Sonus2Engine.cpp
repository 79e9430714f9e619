// The host audio engine's stream channels. A channel holds up to its capacity of interleaved
// stereo floats and plays them at 48,000 frames per second on the runtime clock, from the moment
// it has something to play until it runs dry; its position counter counts the floats played and
// wraps at 2^32. The engine plays on whether or not anyone calls it: playback is worked out from
// the clock at every call.
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "PlaybackTimeline.h"
#include "PlayedCapture.h"
#include "Sonus2Engine.h"
#include "VireDeviceControl.h"
#include "VireTime.h"

namespace {

class Channel {
public:
    // Room for more floats now.
    uint32_t Room() {
        Advance();
        return m_held.size() < m_capacity ? static_cast<uint32_t>(m_capacity - m_held.size()) : 0;
    }

    // Takes as many of the floats as there is room for; returns how many.
    uint32_t Write(const float* data, uint32_t count) {
        const uint32_t room = Room();
        const uint32_t taken = count < room ? count : room;
        m_held.insert(m_held.end(), data, data + taken);
        if (!m_timeline.IsRunning() && m_held.size() >= 2) m_timeline.Begin(NoxGetTimestamp(), m_playedFrames);
        return taken;
    }

    // The end of a stream: what has not been played yet is dropped.
    void EndStream() {
        Advance();
        m_held.clear();
        m_timeline.End();
    }

    uint32_t Position() {
        Advance();
        return m_counter;
    }

    uint32_t Held() {
        Advance();
        return static_cast<uint32_t>(m_held.size());
    }

    void SetCapacity(uint32_t floats) {
        Advance();
        m_capacity = floats;
    }
    void SetPosition(uint32_t floats) {
        Advance();
        m_counter = floats;
    }
    std::vector<float> Captured() {
        Advance();
        return m_captured.values;
    }

private:
    // Plays what the clock says has been heard since the last call, whole stereo frames only.
    void Advance() {
        if (!m_timeline.IsRunning()) return;
        uint64_t target = m_timeline.PlayedBy(NoxGetTimestamp());
        uint64_t frames = target - m_playedFrames;
        uint64_t available = m_held.size() / 2;
        if (frames > available) frames = available;
        if (frames > 0) Play(static_cast<size_t>(frames * 2));
        m_playedFrames += frames;
        if (m_held.size() < 2) m_timeline.End();
    }

    void Play(size_t floats) {
        std::vector<float> played(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(floats));
        m_captured.Append(played.data(), played.size());
        m_held.erase(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(floats));
        m_counter += static_cast<uint32_t>(floats);  // wraps at 2^32
    }

    uint32_t m_capacity = VireRuntime::kSonus2DefaultCapacity;
    std::deque<float> m_held;
    VireRuntime::PlaybackTimeline m_timeline{kSonus2FramesPerSecond};
    uint64_t m_playedFrames = 0;  // the timeline's count, frames
    uint32_t m_counter = 0;       // the position counter, floats
    VireRuntime::PlayedCapture<float> m_captured;
};

struct Engine {
    std::mutex mutex;
    std::map<int32_t, Channel> channels;
};

Engine& TheEngine() {
    static Engine* engine = new Engine;  // never destroyed: sinks may call it during exit
    return *engine;
}

template <class Operation>
auto WithChannel(int32_t channel, Operation operation) {
    Engine& engine = TheEngine();
    std::lock_guard<std::mutex> lock(engine.mutex);
    return operation(engine.channels[channel]);
}

uint32_t AudioFunction(const float* data, uint32_t count, int32_t channel) {
    return WithChannel(channel, [&](Channel& c) -> uint32_t {
        if (data != nullptr) return c.Write(data, count);
        if (count == kSonus2EndOfStream) {
            c.EndStream();
            return 0;
        }
        return c.Room();
    });
}

uint32_t PositionFunction(int32_t channel) {
    return WithChannel(channel, [](Channel& c) { return c.Position(); });
}

}  // namespace

namespace VireRuntime {

Sonus2AudioFunction Sonus2GetAudioFunction() { return &AudioFunction; }
Sonus2PositionFunction Sonus2GetPositionFunction() { return &PositionFunction; }

std::vector<float> Sonus2Captured(int32_t channel) {
    return WithChannel(channel, [](Channel& c) { return c.Captured(); });
}

void Sonus2SetCapacity(int32_t channel, uint32_t floats) {
    WithChannel(channel, [floats](Channel& c) { c.SetCapacity(floats); });
}

void Sonus2SetPosition(int32_t channel, uint32_t floats) {
    WithChannel(channel, [floats](Channel& c) { c.SetPosition(floats); });
}

uint32_t Sonus2Held(int32_t channel) {
    return WithChannel(channel, [](Channel& c) { return c.Held(); });
}

void Sonus2Reset() {
    Engine& engine = TheEngine();
    std::lock_guard<std::mutex> lock(engine.mutex);
    engine.channels.clear();
}

}  // namespace VireRuntime
