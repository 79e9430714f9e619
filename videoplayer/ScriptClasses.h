// The module's script classes, in the order in which the module registers them (Sonus2Sink,
// VideoPlayer, WaveOutAudioSink). A class joins the module through an entry here and nothing else.
#pragma once

#include "ScriptClass.h"
#include "VideoPlayer.h"
#include "VideoPlayerScript.h"

inline constexpr ScriptClass (*kModuleScriptClasses[])() = {
    &MakeScriptClass<VideoPlayer, &VideoPlayerScript::InitializeType>,
};
