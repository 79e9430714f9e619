// A demuxed block held in memory for decoder tests: any number of laced frames, an optional
// alpha addition, DiscardPadding, the before-seek-target and after-a-gap flags, or a seek
// marker (with the seek's target).
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "IEncodedFrame.h"

namespace TestSupport {

// Answers the IEncodedFrame getters from values that a test sets beforehand. The constructor takes
// the timestamp, frames and marker flag; the setters add the optional parts and return the block
// itself, so they can be chained in any order. Data pointers lead into the block's own vectors, so
// they hold only while the block lives and those vectors stay unchanged.
class TestBlock : public IEncodedFrame {
public:
    TestBlock(uint64_t timestamp, std::vector<std::vector<uint8_t>> frames, bool marker)
        : m_timestamp(timestamp), m_frames(std::move(frames)), m_marker(marker) {}

    uint32_t GetFrameCount() const override { return static_cast<uint32_t>(m_frames.size()); }
    uint64_t GetTimestamp() const override { return m_timestamp; }
    bool IsMarker() const override { return m_marker; }
    // A marker gives out no data even if it was built with frames, although GetFrameCount still
    // counts them. On failure the outputs are left untouched.
    bool GetFrameData(uint32_t index, const uint8_t** data, uint32_t* size) const override {
        if (m_marker || index >= m_frames.size()) return false;
        *data = m_frames[index].data();
        *size = static_cast<uint32_t>(m_frames[index].size());
        return true;
    }
    bool GetAdditionalData(const uint8_t** data, uint32_t* size) const override {
        // Runs before the check for an addition, so a block without one triggers the hook too. It
        // runs again on every further call.
        if (m_onFirstLook) m_onFirstLook();  // the decoder's first call on a block
        if (!m_hasAddition) return false;
        *data = m_addition.data();
        *size = static_cast<uint32_t>(m_addition.size());
        return true;
    }
    bool IsBeforeSeekTarget() const override { return m_beforeSeekTarget; }
    bool FollowsGap() const override { return m_followsGap; }
    // Presence has its own flag, so a padding of 0 or a negative one can still be reported as
    // present.
    bool GetDiscardPadding(int64_t* padding) const override {
        if (!m_hasDiscardPadding) return false;
        *padding = m_discardPadding;
        return true;
    }
    // Without WithSeekTarget the block's own timestamp serves as the target.
    uint64_t GetSeekTarget() const override { return m_hasSeekTarget ? m_seekTarget : m_timestamp; }
    uint64_t GetLoopOffset() const override { return m_loopOffset; }

    // An empty vector still counts as an addition: GetAdditionalData then returns true with size
    // 0.
    TestBlock* WithAddition(std::vector<uint8_t> addition) {
        m_hasAddition = true;
        m_addition = std::move(addition);
        return this;
    }
    TestBlock* WithDiscardPadding(int64_t padding) {
        m_hasDiscardPadding = true;
        m_discardPadding = padding;
        return this;
    }
    TestBlock* WithSeekTarget(uint64_t target) {
        m_hasSeekTarget = true;
        m_seekTarget = target;
        return this;
    }
    TestBlock* InLoopPass(uint64_t offset) {
        m_loopOffset = offset;
        return this;
    }
    TestBlock* BeforeSeekTarget() {
        m_beforeSeekTarget = true;
        return this;
    }
    TestBlock* AfterGap() {
        m_followsGap = true;
        return this;
    }
    // Replaces an earlier hook; an empty function turns the call off.
    TestBlock* OnFirstLook(std::function<void()> hook) {
        m_onFirstLook = std::move(hook);
        return this;
    }

private:
    uint64_t m_timestamp;
    std::vector<std::vector<uint8_t>> m_frames;
    bool m_marker;
    bool m_hasAddition = false;
    std::vector<uint8_t> m_addition;
    bool m_beforeSeekTarget = false;
    bool m_followsGap = false;
    bool m_hasDiscardPadding = false;
    int64_t m_discardPadding = 0;
    // Tells a target of 0 from no target at all.
    bool m_hasSeekTarget = false;
    uint64_t m_loopOffset = 0;
    uint64_t m_seekTarget = 0;
    std::function<void()> m_onFirstLook;
};

}  // namespace TestSupport
