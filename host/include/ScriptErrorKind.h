// What kind of script exception a failed script-reachable operation raises.
#pragma once

#include <cstdint>

enum ScriptErrorKind : int32_t {
    ScriptErrorNone = 0,
    ScriptErrorIndex = 1,
    ScriptErrorKey = 2,
    ScriptErrorAssertion = 3,
    ScriptErrorAttribute = 4,
    ScriptErrorEof = 5,
    ScriptErrorIO = 6,
    ScriptErrorMemory = 7,
    ScriptErrorOS = 8,
    ScriptErrorOverflow = 9,
    ScriptErrorRuntime = 10,
    ScriptErrorType = 11,
    ScriptErrorValue = 12,  // also every value not listed
};
