// The module's log channel: every log line of `_videoplayer` goes to its "Main" channel.
#pragma once

#include "VireDiagnostics.h"

inline constexpr NOX::LogChannel kModuleLogChannel{"_videoplayer", "Main"};

// One fixed line of text, with the log type and flags the module always uses (both 0).
inline void LogModuleLine(const char* text) { NOX::LogFuncChannel(kModuleLogChannel, 0, 0, "%s", text); }
