// The host audio engine's two entry points, as the engine hands them out: a script gets their
// addresses from the engine's script module ("sonus2") and passes them to an audio sink.
// A channel carries interleaved stereo 32-bit floats at 48,000 frames per second.
#pragma once

#include <cstdint>

// (data, count, channel): with data, copies `count` floats into the channel; with null data and
// count 0, answers how many floats the channel can take now; with null data and
// kSonus2EndOfStream, ends the channel's stream.
typedef uint32_t (*Sonus2AudioFunction)(const float* data, uint32_t count, int32_t channel);
// (channel): the number of floats the channel has played, wrapping at 2^32.
typedef uint32_t (*Sonus2PositionFunction)(int32_t channel);

constexpr uint32_t kSonus2FramesPerSecond = 48000;
constexpr uint32_t kSonus2EndOfStream = 0xFFFFFFFFu;
