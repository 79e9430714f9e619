// LoopPassWatch: whether a looped stream yields anything. In loop mode the reader replays the
// file without end; a stream none of whose blocks decodes (a broken key frame and what builds on
// it) would have its decoder fail on pass after pass, as fast as the reader replays them, and
// keep both threads busy for good. A decoder tells the watch of each block it takes and of each
// one that decoded; once kBarrenPasses passes have begun since a block last decoded, the stream
// yields nothing, and the decoder takes no more of it until a seek.
#pragma once

#include <cstdint>

class LoopPassWatch {
public:
    // The passes begun without a decoded block that make a stream barren: the pass that was
    // under way (perhaps entered by a seek halfway) and two whole ones.
    static constexpr uint32_t kBarrenPasses = 3;

    // A block of the pass that starts at `loopOffset` (IEncodedFrame::GetLoopOffset) is about to
    // be decoded: true when the stream has turned out barren.
    bool IsBarren(uint64_t loopOffset) {
        if (loopOffset != m_offset) {
            m_offset = loopOffset;
            ++m_passesBegun;
        }
        return m_passesBegun >= kBarrenPasses;
    }
    void BlockDecoded() { m_passesBegun = 0; }
    // After a seek: the passes are counted afresh.
    void Restart() { m_passesBegun = 0; }

private:
    uint64_t m_offset = 0;
    uint32_t m_passesBegun = 0;
};
