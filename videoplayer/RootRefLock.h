// Host object adapter layer: the reference count and the final release, which tells the weak
// holders before the object goes (see VireWeakAdapter.h for the layers). The count is a plain
// integer: every change happens on the main thread.
#pragma once

#include <cstdint>
#include <utility>

template <class B>
class RootRefLock : public B {
public:
    void AddRef() override { ++m_refCount; }
    void Release() override {
        if (--m_refCount == 0) FinalRelease();
    }
    int32_t GetRefCount() override { return m_refCount; }

protected:
    template <class... Args>
    explicit RootRefLock(Args&&... args) : B(std::forward<Args>(args)...) {}
    virtual ~RootRefLock() = default;
    // The final-release hook: destroys the object.
    virtual void OnFinalRelease() = 0;

    void SetRefCount(int32_t count) { m_refCount = count; }

private:
    // While weak holders are told, the object holds a reference of its own; a holder that takes
    // another keeps the object alive, and its later Release comes back here.
    void FinalRelease() {
        while (this->HasWeakRefs()) {
            m_refCount = 1;
            this->NotifyWeakRefs();
            if (--m_refCount != 0) return;
        }
        OnFinalRelease();
    }

    int32_t m_refCount = 0;
};
