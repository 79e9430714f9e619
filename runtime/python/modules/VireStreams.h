// The stream types of the `vire` module.
#pragma once

#include "VireScript.h"

namespace VireModules {

// Builds the script types FileStream, MemoryStream and GrowingStream.
bool BuildStreamTypes();
// read, seek, tell and size, for every class with IVireStream.
const Ve::InterfaceFunction* StreamFunctions();

}  // namespace VireModules
