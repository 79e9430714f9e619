// The `vire` module's face of the virtual waveOut device: what it played, and its switch that
// makes opening fail.
#pragma once

#include "VireScript.h"

namespace VireModules {

// Adds waveout_capture, waveout_clear_capture and waveout_refuse_open to the module; false with
// the script exception set.
bool AddWaveOutFunctions(PyObject* module);

}  // namespace VireModules
