// The playback states of a VideoController. The values are also those of the script-visible
// `State` enumeration, which shows each with its description.
#pragma once

#include <cstdint>

enum class State : int32_t {
    UNINITIALIZED = 0,
    PARSING_METADATA = 1,
    INITIAL_BUFFERING = 2,
    PLAYING = 3,
    BUFFERING = 4,
    FINISHING_BUFFERING = 5,
    DONE = 6,
};

struct StateInfo {
    State value;
    const char* name;
    const char* description;
};

// Every state in value order, for the script enumeration.
inline constexpr StateInfo kStateInfos[] = {
    {State::UNINITIALIZED, "UNINITIALIZED", "Player has not been properly initialized"},
    {State::PARSING_METADATA, "PARSING_METADATA", "Player is receiving stream meta data"},
    {State::INITIAL_BUFFERING, "INITIAL_BUFFERING", "Player performs initial buffering of data"},
    {State::PLAYING, "PLAYING", "Player is playing video"},
    {State::BUFFERING, "BUFFERING", "Player is buffering"},
    {State::FINISHING_BUFFERING, "FINISHING_BUFFERING", "Player performs after-buffering pause"},
    {State::DONE, "DONE", "Player has finished playing video"},
};
