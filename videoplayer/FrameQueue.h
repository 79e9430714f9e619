// FrameQueue<T>: the bounded, blocking FIFO through which pipeline threads hand each other
// frames, one producer and one consumer. A finished queue takes no more frames (Push disposes
// of them) and still drains; Pop's empty entry is the consumer's only end-of-input signal.
//
// Producer and consumer each wait on a semaphore of their own, signalled by whatever may end
// their wait; with one waiter per semaphore and re-checks under the lock no wake-up is lost.
// Close is Finish for good: a later Flush empties the queue but leaves it finished, so a
// teardown cannot be undone by a seek marker passing at the same moment.
//
// Every operation takes the queue's recursive mutex. A caller that must see a consistent
// sequence (peek, compare, remove) holds GetMutex() across it with a ScopedLock; while holding
// it, it must use only the operations that never wait (everything but Push and Pop).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <type_traits>
#include <utility>

#include "FramePtr.h"
#include "NoxMutex.h"
#include "Semaphore.h"

struct CountLimit {
    static constexpr uint32_t kUnlimited = 0xFFFFFFFFu;
    uint32_t count;
};

// Full when the newest entry's timestamp is at least `span` ns after the oldest's.
struct SpanLimit {
    int64_t span;
};

template <class T>
class FrameQueue {
public:
    explicit FrameQueue(CountLimit limit, FrameOwner<T>* owner = nullptr)
        : m_countLimit(limit.count), m_owner(owner) {}
    explicit FrameQueue(SpanLimit limit) : m_spanLimit(limit.span), m_isSpanLimit(true) {}
    ~FrameQueue() {
        m_spaceSignal.Close();
        m_frameSignal.Close();
        DestroyAll();
    }
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;

    // Blocks while the queue is full; a finished queue disposes of the frame at once.
    void Push(T* frame) {
        PushIf(frame, [] { return true; });
    }

    // Push, as long as `stillWanted()` holds. It is asked under the queue's lock each time the
    // producer is about to append, so a caller that changes its answer while holding GetMutex()
    // (and then flushes) knows that no frame it no longer wants gets in. An unwanted frame is
    // disposed of; returns whether the frame was queued. `atMost` bounds the entries of this
    // push beside the queue's own limit: it also waits while that many are queued.
    template <class Predicate>
    bool PushIf(T* frame, Predicate stillWanted, uint32_t atMost = CountLimit::kUnlimited) {
        for (;;) {
            ScopedLock lock(m_mutex);
            if (m_finished || !stillWanted()) {
                lock.Unlock();
                FramePtr<T>::Dispose(frame, m_owner);
                SignalBoth();
                return false;
            }
            if (!IsFullByLimit() && m_frames.size() < atMost) {
                m_frames.emplace_back(frame, m_owner);
                lock.Unlock();
                m_frameSignal.Signal();
                return true;
            }
            lock.Unlock();
            m_spaceSignal.Wait();
        }
    }

    // The oldest entry; blocks while empty and not finished; empty once finished and drained.
    FramePtr<T> Pop() {
        return PopUnless([] { return false; });
    }

    // Pop, also giving the flush count under which the entry left the queue (read under the same
    // lock): a flush counted later came after the entry, whenever the caller looks.
    FramePtr<T> Pop(uint64_t& flushCountAtPop) {
        return PopUnless([] { return false; }, &flushCountAtPop);
    }

    // Pop, ending its wait with an empty entry once `stop()` holds (asked under the queue's lock
    // before each wait). Whoever makes it hold calls WakeConsumer afterwards.
    template <class Predicate>
    FramePtr<T> PopUnless(Predicate stop, uint64_t* flushCountAtPop = nullptr) {
        for (;;) {
            ScopedLock lock(m_mutex);
            if (flushCountAtPop != nullptr) *flushCountAtPop = m_flushCount;
            if (stop()) return FramePtr<T>();
            if (!m_frames.empty()) {
                FramePtr<T> entry = TakeOldestLocked();
                lock.Unlock();
                m_spaceSignal.Signal();
                return entry;
            }
            if (m_finished) return FramePtr<T>();
            lock.Unlock();
            m_frameSignal.Wait();
        }
    }

    // For a consumer whose input has ended: blocks while the queue stays finished and empty, no
    // flush has happened since the consumer read `seenFlushCount` (a seek reopens the queue) and
    // `keepWaiting()` holds. A closed queue brings nothing more, so its consumer rests too (it
    // would otherwise go round on a core) until its own reason to stop. A caller that changes its answer to keepWaiting
    // calls WakeConsumer (below) afterwards.
    template <class Predicate>
    void WaitWhileEnded(uint64_t seenFlushCount, Predicate keepWaiting) {
        for (;;) {
            ScopedLock lock(m_mutex);
            const bool ended = m_finished && m_frames.empty() && m_flushCount == seenFlushCount;
            if (!ended || !keepWaiting()) return;
            lock.Unlock();
            m_frameSignal.Wait();
        }
    }

    // For a consumer that takes nothing more until a seek: blocks until the queue has been
    // flushed since the consumer read `seenFlushCount`, it is closed, or `keepWaiting()` no longer
    // holds (whoever changes that calls WakeConsumer afterwards).
    template <class Predicate>
    void WaitForFlush(uint64_t seenFlushCount, Predicate keepWaiting) {
        for (;;) {
            ScopedLock lock(m_mutex);
            if (m_closed || m_flushCount != seenFlushCount || !keepWaiting()) return;
            lock.Unlock();
            m_frameSignal.Wait();
        }
    }

    // The oldest entry, or an empty one at once when there is none.
    FramePtr<T> TakeFront() {
        ScopedLock lock(m_mutex);
        if (m_frames.empty()) return FramePtr<T>();
        FramePtr<T> entry = TakeOldestLocked();
        lock.Unlock();
        m_spaceSignal.Signal();
        return entry;
    }

    // The index-th frame from the oldest, or null; it stays in the queue.
    T* Peek(uint32_t index) {
        ScopedLock lock(m_mutex);
        return index < m_frames.size() ? m_frames[index].get() : nullptr;
    }

    uint32_t GetCount() {
        ScopedLock lock(m_mutex);
        return static_cast<uint32_t>(m_frames.size());
    }

    // A finished queue counts as full: there is nothing more to wait for.
    bool IsFull() {
        ScopedLock lock(m_mutex);
        return m_finished || IsFullByLimit();
    }

    bool IsFinished() {
        ScopedLock lock(m_mutex);
        return m_finished;
    }

    bool IsClosed() {
        ScopedLock lock(m_mutex);
        return m_closed;
    }

    // Ends a consumer's wait so that it asks its stop condition again.
    void WakeConsumer() { m_frameSignal.Signal(); }
    // Ends a producer's wait for room so that a PushIf asks its condition again.
    void WakeProducer() { m_spaceSignal.Signal(); }

    // For a consumer that waits for something besides the queue (a device that plays what it
    // took, a tick that takes it over): blocks until a frame is pushed, the queue is flushed,
    // finished or closed, or WakeConsumer is called, now or since the consumer's last wait.
    // Whatever ends the consumer's wait calls WakeConsumer after changing it; the consumer asks
    // all of its conditions again after every return, before it waits again.
    void WaitForConsumerWake() { m_frameSignal.Wait(); }

    // Finish and Close wake the waiters only when they change the queue: a producer that finishes
    // an ended queue again (a reader idling at the end) gives its consumer nothing to wake for.
    void Finish() {
        {
            ScopedLock lock(m_mutex);
            if (m_finished) return;
            m_finished = true;
        }
        SignalBoth();
    }

    // Finished for good: no Flush reopens it.
    void Close() {
        {
            ScopedLock lock(m_mutex);
            if (m_closed) return;
            m_finished = true;
            m_closed = true;
        }
        SignalBoth();
    }

    // Open again after Close, emptied as a flush empties it: for a queue that a new consumer takes
    // over (the packets of another track, for the decoder made for it).
    void Reopen() {
        {
            ScopedLock lock(m_mutex);
            m_closed = false;
        }
        Flush();
    }

    // Disposes of every entry, newest first, and reopens the queue unless it was closed.
    void Flush() {
        {
            ScopedLock lock(m_mutex);
            DestroyAll();
            if (!m_closed) m_finished = false;
            ++m_flushCount;
        }
        SignalBoth();
    }

    // Flushes so far: lets a consumer tell that what it took before a flush has been overtaken
    // (a seek empties a packet queue before the decoder has seen its marker). Changed under the
    // lock, read without it, so that it may be asked under another queue's lock.
    uint64_t GetFlushCount() const { return m_flushCount.load(); }

    void SetCountLimit(uint32_t count) {
        {
            ScopedLock lock(m_mutex);
            m_countLimit = count;
            m_isSpanLimit = false;
        }
        m_spaceSignal.Signal();
    }

    NoxMutex& GetMutex() { return m_mutex; }

private:
    bool IsFullByLimit() const {
        if (!m_isSpanLimit) return m_frames.size() >= m_countLimit;
        if constexpr (HasTimestamp<T>::value) {
            if (m_frames.size() < 2) return false;
            auto span = static_cast<int64_t>(m_frames.back()->GetTimestamp() - m_frames.front()->GetTimestamp());
            return span >= m_spanLimit;
        }
        return false;
    }

    FramePtr<T> TakeOldestLocked() {
        FramePtr<T> entry = std::move(m_frames.front());
        m_frames.pop_front();
        return entry;
    }

    void DestroyAll() {
        while (!m_frames.empty()) m_frames.pop_back();
    }

    void SignalBoth() {
        m_spaceSignal.Signal();
        m_frameSignal.Signal();
    }

    template <class U, class = void>
    struct HasTimestamp : std::false_type {};
    template <class U>
    struct HasTimestamp<U, std::void_t<decltype(std::declval<U&>().GetTimestamp())>> : std::true_type {};

    NoxMutex m_mutex{0, "FrameQueue", "m_mutex"};
    Semaphore m_spaceSignal;  // the producer waits here while the queue is full
    Semaphore m_frameSignal;  // the consumer waits here while the queue is empty
    std::deque<FramePtr<T>> m_frames;
    bool m_finished = false;
    bool m_closed = false;
    std::atomic<uint64_t> m_flushCount{0};
    uint32_t m_countLimit = CountLimit::kUnlimited;
    int64_t m_spanLimit = 0;
    bool m_isSpanLimit = false;
    FrameOwner<T>* m_owner = nullptr;
};
