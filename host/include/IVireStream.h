// The host's script-visible stream: a host object whose second face is the plain byte stream.
// Hand the INoxStream face to readers; keep a reference on the IVireStream while they read.
#pragma once

#include "INoxStream.h"
#include "IRoot.h"

struct IVireStream : IRoot, INoxStream {
    INoxStream* GetNoxStream() { return this; }

protected:
    ~IVireStream() = default;
};
