// The input of the whole-pipeline fuzz target: a few bytes that say how to play, then the file.
//
//   byte 0        bits 0-1 the sink (0 none, 1 waveOut stand-in, 2 host-engine stand-in, 3 none),
//                 bit 2 loop mode, bits 3-4 the audio track asked for at the start, bits 5-7
//                 the host's tick interval (kTickIntervalsNs)
//   byte 1        the number of actions (its low four bits), each three bytes:
//   actions       the tick it runs before (0-255), the action (Action, modulo kActionCount) and
//                 its argument
//   the rest      the media file
//
// Any byte sequence is an input: a short one plays an empty file with what its bytes say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace PipelineInput {

enum class SinkKind : uint8_t { None = 0, WaveOut = 1, HostEngine = 2 };

enum class Action : uint8_t {
    Seek,            // argument: where, in 250ths of the file's stretch; 250 and up: kSeekSpecials
    Pause,
    Resume,
    SelectAudio,     // argument modulo 5, less one: the audio track (-1 none)
    SelectSubtitle,  // argument modulo 5, less one: the subtitle track (-1 none)
    LeapClock,       // the clock jumps by the argument times 50 ms: a host that stalled
    HoldClock,       // the argument's ticks run with the clock standing
    DropTexture,     // the script lets its texture go (and makes another when asked)
    Reinitialize,    // the player starts again on its stream: argument bits as byte 0's 2-4
    FailWaveOut,     // the waveOut stand-in fails every write from the argument's (plus one) on
    Count
};
constexpr uint8_t kActionCount = static_cast<uint8_t>(Action::Count);

constexpr uint64_t kTickIntervalsNs[8] = {16666667, 20000000, 33333333, 8000000,
                                          16666667, 41666667, 100000000, 1000000};
constexpr size_t kHeaderBytes = 2;
constexpr size_t kActionBytes = 3;
constexpr size_t kMaxActions = 15;

struct Step {
    uint8_t tick;
    Action action;
    uint8_t argument;
};

struct Plan {
    SinkKind sink = SinkKind::None;
    bool looped = false;
    uint32_t audioTrack = 0;
    uint64_t tickNs = kTickIntervalsNs[0];
    std::vector<Step> steps;  // in input order; each runs before the tick it names
    const uint8_t* file = nullptr;
    size_t fileSize = 0;
};

inline SinkKind SinkOf(uint8_t bits) {
    const uint8_t kind = bits & 3;
    return kind == 3 ? SinkKind::None : static_cast<SinkKind>(kind);
}

// How many bytes the play part of `data` takes: the header and the actions it announces, or
// all of it when it is shorter.
inline size_t PlayBytes(const uint8_t* data, size_t size) {
    if (size < kHeaderBytes) return size;
    const size_t wanted = kHeaderBytes + (data[1] & 0x0F) * kActionBytes;
    return wanted < size ? wanted : size;
}

inline Plan Read(const uint8_t* data, size_t size) {
    Plan plan;
    const size_t play = PlayBytes(data, size);
    if (play >= 1) {
        plan.sink = SinkOf(data[0]);
        plan.looped = (data[0] & 4) != 0;
        plan.audioTrack = (data[0] >> 3) & 3;
        plan.tickNs = kTickIntervalsNs[data[0] >> 5];
    }
    for (size_t at = kHeaderBytes; at + kActionBytes <= play; at += kActionBytes)
        plan.steps.push_back(Step{data[at], static_cast<Action>(data[at + 1] % kActionCount), data[at + 2]});
    plan.file = data + play;
    plan.fileSize = size - play;
    return plan;
}

}  // namespace PipelineInput
