// The `vire` module's face of the virtual waveOut device: what it played, and its switches that
// make opening and writing fail.
#pragma once

#include "VireScript.h"

namespace VireModules {

// Adds waveout_capture, waveout_clear_capture, waveout_refuse_open, waveout_fail_writes and the
// rest to the module; false with the script exception set.
bool AddWaveOutFunctions(PyObject* module);

}  // namespace VireModules
