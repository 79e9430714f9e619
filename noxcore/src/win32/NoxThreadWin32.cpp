// NoxThread on Win32 threads: default security and stack size, no priority, runs at once.
#include "NoxThread.h"
#include "NoxWaitWin32.h"

namespace {

// Windows starts a thread with its stack aligned to 4 bytes, while the compiler's 32-bit code
// (libvpx's SSE2 code above all) relies on 16: the entry point realigns it.
__attribute__((force_align_arg_pointer)) DWORD WINAPI Trampoline(LPVOID argument) {
    auto* params = static_cast<NoxThread::ParamsBase*>(argument);
    NoxThread::RunCounted(params);
    return 0;
}

}  // namespace

bool NoxThread::StartNative(ParamsBase* params) {
    DWORD id = 0;
    m_native = CreateThread(nullptr, 0, &Trampoline, params, 0, &id);
    if (m_native == nullptr) return false;
    m_id = static_cast<uint32_t>(id);
    m_joinable = true;
    return true;
}

// A wait that fails leaves the thread joinable: it may still run, so its owner must not go on to
// free what it uses (destroying a joinable thread object ends the process instead).
bool NoxThread::Join() {
    if (!m_joinable) return true;
    const DWORD result = WaitForSingleObject(m_native, INFINITE);
    if (result != WAIT_OBJECT_0) {
        static std::atomic<bool> reported{false};
        NoxReportFailedWait(reported, "NoxThread::Join", result);
        return false;
    }
    CloseHandle(m_native);
    m_native = nullptr;
    m_joinable = false;
    m_id = 0;
    return true;
}
