#include "StreamClaim.h"

#include <new>

#include "NOXMemory.h"
#include "NoxMutex.h"

namespace {

// Every claim not given up yet, oldest first. The list lives in the claims themselves, so an idle
// process holds no block for it.
struct Registry {
    NoxMutex mutex{0, "StreamClaim", "g_registry.mutex"};
    StreamClaim* first = nullptr;
};

// Never destroyed: a teardown left behind at exit may still give its claim up.
Registry& TheRegistry() {
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry* registry = new (storage) Registry;
    return *registry;
}

}  // namespace

StreamClaim::StreamClaim(INoxStream* stream, const void* player) : m_stream(stream), m_player(player) {}

bool StreamClaim::IsReadByAnother(INoxStream* stream, const void* player) {
    Registry& registry = TheRegistry();
    ScopedLock lock(registry.mutex);
    for (const StreamClaim* claim = registry.first; claim != nullptr; claim = claim->m_next)
        if (claim->m_stream == stream && claim->m_live && claim->m_player != player) return true;
    return false;
}

StreamClaim* StreamClaim::Make(INoxStream* stream, const void* player) {
    auto* claim = NOX_NEW(StreamClaim, "StreamClaim", stream, player);
    if (claim == nullptr) return nullptr;
    Registry& registry = TheRegistry();
    ScopedLock lock(registry.mutex);
    StreamClaim** tail = &registry.first;
    while (*tail != nullptr) tail = &(*tail)->m_next;
    *tail = claim;
    return claim;
}

void StreamClaim::GiveUp(StreamClaim* claim) {
    if (claim == nullptr) return;
    {
        Registry& registry = TheRegistry();
        ScopedLock lock(registry.mutex);
        StreamClaim** link = &registry.first;
        while (*link != nullptr && *link != claim) link = &(*link)->m_next;
        if (*link == claim) *link = claim->m_next;
        claim->SignalNextOnStreamLocked();
    }
    NoxDeleteTracked(claim);
}

void StreamClaim::Abandon() {
    {
        ScopedLock lock(TheRegistry().mutex);
        m_live = false;
        m_abandoned = true;
    }
    m_turn.Signal();
}

// The first call waits until the claim is the oldest on its stream (or abandoned: then nothing
// is read), and sets the stream back to its start.
bool StreamClaim::WaitForTurn() {
    if (m_hasTurn.load(std::memory_order_acquire)) return true;
    for (;;) {
        {
            ScopedLock lock(TheRegistry().mutex);
            if (m_abandoned) return false;
            if (IsFirstOnStreamLocked()) break;
        }
        m_turn.Wait();
    }
    if (m_stream->Tell() != 0) m_stream->Seek(0, 0);
    m_hasTurn.store(true, std::memory_order_release);
    return true;
}

bool StreamClaim::IsFirstOnStreamLocked() const {
    for (const StreamClaim* claim = TheRegistry().first; claim != nullptr; claim = claim->m_next)
        if (claim->m_stream == m_stream) return claim == this;
    return false;
}

// Called with this claim unlinked already: the stream's oldest claim now may read.
void StreamClaim::SignalNextOnStreamLocked() const {
    for (StreamClaim* claim = TheRegistry().first; claim != nullptr; claim = claim->m_next) {
        if (claim->m_stream != m_stream) continue;
        claim->m_turn.Signal();
        return;
    }
}

int32_t StreamClaim::Read(void* buffer, uint32_t count) { return WaitForTurn() ? m_stream->Read(buffer, count) : -1; }

int32_t StreamClaim::Write(const void* buffer, uint32_t count) {
    return WaitForTurn() ? m_stream->Write(buffer, count) : -1;
}

int32_t StreamClaim::Seek(int32_t offset, int32_t origin) {
    return WaitForTurn() ? m_stream->Seek(offset, origin) : -1;
}

int32_t StreamClaim::Tell() { return WaitForTurn() ? m_stream->Tell() : -1; }

int32_t StreamClaim::GetSize() { return WaitForTurn() ? m_stream->GetSize() : -1; }
