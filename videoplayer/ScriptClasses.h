// The module's script classes, in the order in which the module registers them (Sonus2Sink,
// VideoPlayer, WaveOutAudioSink). A class joins the module through an entry here and nothing else.
#pragma once

#include "ScriptClass.h"
#include "Sonus2Sink.h"
#include "Sonus2SinkScript.h"
#include "VideoPlayer.h"
#include "VideoPlayerScript.h"
#include "WaveOutAudioSink.h"

inline constexpr ScriptClass (*kModuleScriptClasses[])() = {
    &MakeScriptClass<Sonus2Sink, &Sonus2SinkScript::InitializeType>,
    &MakeScriptClass<VideoPlayer, &VideoPlayerScript::InitializeType>,
    &MakeScriptClass<WaveOutAudioSink>,
};
