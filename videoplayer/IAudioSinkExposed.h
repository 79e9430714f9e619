// The script-visible face of an audio sink: a host object that a script creates and hands to a
// player, which then asks it for its IAudioSink. Adds nothing to IRoot; its first operation
// returns the class description.
#pragma once

#include "IRoot.h"
#include "VireIds.h"
#include "VireWeak.h"

struct IAudioSinkExposed : IRoot {
protected:
    ~IAudioSinkExposed() = default;
};

inline constexpr Ve::IID kIID_IAudioSinkExposed("IAudioSinkExposed");

// The interface table of a sink class whose own interface is `ClassInterface`: the sink is
// reached as IRoot, as its class and as IAudioSinkExposed, all at the object's start.
template <const Ve::IID& ClassInterface>
const Ve::InterfaceEntry* AudioSinkInterfaces() {
    static const Ve::InterfaceEntry entries[] = {
        {&kIID_IRoot, 0},
        {&ClassInterface, 0},
        {&kIID_IRoot, 0},
        {&kIID_IAudioSinkExposed, 0},
        {&ClassInterface, 0},
        {nullptr, 0},
    };
    return entries;
}
