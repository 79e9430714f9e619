// ThreadChecker: remembers the thread that created its owner, so that a class whose operations
// belong to one thread (the host's main thread, for the player and the controller) can assert
// that every call comes from there.
//
// The assertions cost nothing in release builds: VP_THREAD_CHECKER declares the member and
// VP_ASSERT_ON_CREATION_THREAD tests it only when assertions are on (NDEBUG not defined).
// ScriptThreadBound is checked in every build: the script-visible classes belong to the thread
// that made them, and their script calls refuse any other (ScriptArguments::IsOnScriptThread),
// at the cost of one comparison of thread ids per call.
#pragma once

#include <atomic>
#include <cassert>
#include <thread>

#include "ModuleLog.h"

class ThreadChecker {
public:
    ThreadChecker() : m_creationThread(std::this_thread::get_id()) {}

    bool IsOnCreationThread() const { return std::this_thread::get_id() == m_creationThread; }

private:
    std::thread::id m_creationThread;
};

// A base of every script-visible class (and of the tick listeners that serve them): the thread
// whose script made the object.
class ScriptThreadBound {
public:
    bool IsOnScriptThread() const { return m_scriptThread.IsOnCreationThread(); }

protected:
    // For a tick listener: true on the object's thread. A tick on any other (a script thread's
    // own vire.tick) would race with the object's script, so it is to be skipped; the first
    // such tick logs `refusal`.
    bool TicksOnScriptThread(const char* refusal) {
        if (IsOnScriptThread()) return true;
        if (!m_reportedForeignTick.exchange(true)) LogModuleLine(refusal);
        return false;
    }

private:
    ThreadChecker m_scriptThread;
    std::atomic<bool> m_reportedForeignTick{false};
};

#if defined(NDEBUG)
#define VP_THREAD_CHECKER(name) static_assert(true, "")
#define VP_ASSERT_ON_CREATION_THREAD(name) static_cast<void>(0)
#else
#define VP_THREAD_CHECKER(name) ThreadChecker name
#define VP_ASSERT_ON_CREATION_THREAD(name) assert((name).IsOnCreationThread())
#endif
