// VideoPlayerScript: the script face of VideoPlayer (member table, methods and their call
// wrappers, signatures, docstrings) and the module's exception VideoPlayerError. Main thread,
// with the interpreter lock held.
#pragma once

#include "VireScript.h"

class VideoPlayerScript {
public:
    // Adds the script face to VideoPlayer's class description and builds its script type; false
    // with the script exception set.
    static bool InitializeType();
    // "_videoplayer.VideoPlayerError", a subclass of the host's runtime error, made on the first
    // request (borrowed reference; null with the script exception set when it cannot be made).
    static PyObject* Error();
};
