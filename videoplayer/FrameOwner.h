// The maker of pooled frames of type T: consumers hand frames back through Release instead of
// freeing them. Callable from any thread.
#pragma once

template <class T>
class FrameOwner {
public:
    virtual void Release(T* frame) = 0;

protected:
    ~FrameOwner() = default;
};
