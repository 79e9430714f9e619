// Sonus2SinkScript: the script face of Sonus2Sink, its constructor `__init__` (the engine's two
// function addresses and a channel index). Main thread, with the interpreter lock held.
#pragma once

#include "VireScript.h"

class Sonus2SinkScript {
public:
    // Adds the methods to Sonus2Sink's class description and builds its script type; false with
    // the script exception set.
    static bool InitializeType();
};
