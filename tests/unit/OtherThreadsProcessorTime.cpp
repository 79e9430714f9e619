// The Windows side of TestSupport::WaitForWorkersToWait: the processor time of the other threads.
#if defined(_WIN32)

#include <windows.h>
#include <tlhelp32.h>

#include "TestSupport.h"

namespace TestSupport {

// Sums kernel and user time, in 100 ns units, over this process's threads except the caller. A
// thread that has ended drops out, so the total can fall between calls; 0 also stands for a failed
// snapshot.
uint64_t OtherThreadsProcessorTime() {
    uint64_t total = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    const DWORD process = GetCurrentProcessId();
    const DWORD self = GetCurrentThreadId();
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is set beforehand.
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        // The snapshot lists the threads of the whole system, hence the check of the owner.
        if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self) continue;
        HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        if (thread == nullptr) continue;  // it ended meanwhile
        FILETIME created, exited, kernel, user;
        if (GetThreadTimes(thread, &created, &exited, &kernel, &user)) {
            for (const FILETIME& time : {kernel, user})
                total += (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
        }
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return total;
}

}  // namespace TestSupport

#endif
