// NoxThread on Win32 threads: default security and stack size, runs at once.
#include "NoxThread.h"
#include "NoxWaitWin32.h"

namespace {

// Windows starts a thread with its stack aligned to 4 bytes, while the compiler's 32-bit code
// (libvpx's SSE2 code above all) relies on 16: the entry point realigns it.
__attribute__((force_align_arg_pointer)) DWORD WINAPI Trampoline(LPVOID argument) {
    NoxThread::RunCounted(static_cast<NoxThread::Record*>(argument));
    return 0;
}

}  // namespace

bool NoxThread::CreateNative(Record* record) {
    record->native = CreateThread(nullptr, 0, &Trampoline, record, 0, nullptr);
    return record->native != nullptr;
}

// A wait that fails leaves the thread joinable: it may still run, so its owner must not go on to
// free what it uses (destroying a joinable thread object ends the process instead).
bool NoxThread::JoinNative(Record* record) {
    const DWORD result = WaitForSingleObject(record->native, INFINITE);
    if (result != WAIT_OBJECT_0) {
        static std::atomic<bool> reported{false};
        NoxReportFailedWait(reported, "NoxThread::Join", result);
        return false;
    }
    CloseHandle(record->native);
    record->native = nullptr;
    return true;
}

void NoxThread::LowerCurrentThreadPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }
