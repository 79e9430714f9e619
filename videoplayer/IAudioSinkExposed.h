// The script-visible face of an audio sink: a host object that a script creates and hands to a
// player, which then asks it for its IAudioSink. Adds nothing to IRoot; its first operation
// returns the class description.
#pragma once

#include "IRoot.h"
#include "VireIds.h"

struct IAudioSinkExposed : IRoot {
protected:
    ~IAudioSinkExposed() = default;
};

inline constexpr Ve::IID kIID_IAudioSinkExposed("IAudioSinkExposed");
