// The status of a script-reachable operation that may fail: which script exception the call
// wrapper raises, and with what text. Every message the module gives is static text.
#pragma once

#include "ScriptErrorKind.h"

struct ExposedCallResult {
    ScriptErrorKind kind = ScriptErrorNone;
    const char* message = "";

    bool Succeeded() const { return kind == ScriptErrorNone; }
};
