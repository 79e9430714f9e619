// StreamClaim: one player's turn at reading a host stream. A stream is read by one player at a
// time: the claims on one stream take their turns in the order they were made, and the reader
// of a claim (the parser's read thread) waits for its turn on its own thread, in its first
// stream call, until every earlier claim on that stream has been given up. The claim is the
// INoxStream the player's controller reads; every call goes on to the claimed stream.
//
// A claim is live while its player lives. A second live claim on a stream is refused: two
// players would interleave their reads. A player being torn down abandons its claim; the claim
// is given up once the player's controller is gone, and the next claim's reader goes on.
//
// A player reads its stream from the beginning: when its turn comes, a stream that an earlier
// reader has moved on is set back to its start.
//
// Threads: Make, Abandon on the main thread; GiveUp on the thread that destroyed the claim's
// controller; the INoxStream calls on the reader's thread. One registry lock guards the list.
#pragma once

#include <atomic>
#include <cstdint>

#include "INoxStream.h"
#include "Semaphore.h"

class StreamClaim final : public INoxStream {
public:
    // Whether a live claim of another player is on `stream`.
    static bool IsReadByAnother(INoxStream* stream, const void* player);
    // A new claim for `player` on `stream` (null without memory); the caller has made sure that
    // no other live player reads it.
    static StreamClaim* Make(INoxStream* stream, const void* player);
    // Gives the stream up (the next claim's reader goes on) and destroys the claim; null is ignored.
    static void GiveUp(StreamClaim* claim);

    // The player is gone: the claim no longer counts as live, and a reader still waiting for its
    // turn reads nothing.
    void Abandon();

    int32_t Read(void* buffer, uint32_t count) override;
    int32_t Write(const void* buffer, uint32_t count) override;
    int32_t Seek(int32_t offset, int32_t origin) override;
    int32_t Tell() override;
    int32_t GetSize() override;

    // Through Make and GiveUp only.
    StreamClaim(INoxStream* stream, const void* player);
    ~StreamClaim() = default;
    StreamClaim(const StreamClaim&) = delete;
    StreamClaim& operator=(const StreamClaim&) = delete;

private:
    bool WaitForTurn();
    bool IsFirstOnStreamLocked() const;
    void SignalNextOnStreamLocked() const;

    INoxStream* const m_stream;
    const void* const m_player;
    std::atomic<bool> m_hasTurn{false};
    bool m_live = true;        // registry lock
    bool m_abandoned = false;  // registry lock
    Semaphore m_turn;          // signalled when the claim may have come to the front
    StreamClaim* m_next = nullptr;  // registry lock: the claims in the order they were made
};
