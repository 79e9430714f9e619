// What noxcore's Win32 waits make of a result that is neither their object's signal nor the time
// running out: WAIT_FAILED (the handle is not usable) or WAIT_ABANDONED (a mutex whose owner
// ended). It is an error, never a timeout: asserted in assertion builds, otherwise logged once per
// object, and the wait returns failure.
#pragma once

#include <atomic>
#include <cassert>

#include <windows.h>

#include "VireDiagnostics.h"

inline void NoxReportFailedWait(std::atomic<bool>& reported, const char* what, DWORD result) {
    const DWORD error = GetLastError();
    assert(!"a noxcore wait failed");
    if (reported.exchange(true)) return;
    NOX::LogFuncChannel(NOX::LogChannel{"noxcore", "Main"}, 1, 0, "%s: the wait failed (result %lu, error %lu)", what,
                        static_cast<unsigned long>(result), static_cast<unsigned long>(error));
}
