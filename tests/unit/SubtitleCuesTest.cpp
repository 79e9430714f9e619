// SubtitleCues on blocks made in the test: what a block's payload gives as text for each format,
// how long a cue lasts, the start order, the cap on a cue's text and the memory it holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MediaLimits.h"
#include "SubtitleCues.h"
#include "TestSupport.h"

namespace {

// Feeds hand-built blocks to SubtitleCues and compares the texts that are current after an Update
// with an expected list. Add takes a block with its track number and format, Update moves one
// track to a given time and returns whether the current texts changed, and Current copies those
// texts out for the comparison. Times are in nanoseconds, so the tests write milliseconds
// multiplied by kMs. Where a test has a MemoryBalance, it is declared before the cues, so the cues
// are destroyed first.
constexpr uint64_t kMs = 1000000;

class TextBlock final : public IEncodedFrame {
public:
    // A negative duration stands for a block without one: with the default of -1, GetDuration
    // returns false and leaves its output alone. A duration of 0 would still be reported as known.
    TextBlock(std::string payload, uint64_t start, int64_t duration = -1)
        : m_payload(std::move(payload)), m_start(start), m_duration(duration) {}
    uint32_t GetFrameCount() const override { return 1; }
    uint64_t GetTimestamp() const override { return m_start; }
    bool IsMarker() const override { return false; }
    // The pointer leads into m_payload and dies with the block. The tests pass temporaries to Add
    // and read the texts in later statements, so they rely on the cues keeping their own copy.
    bool GetFrameData(uint32_t, const uint8_t** data, uint32_t* size) const override {
        *data = reinterpret_cast<const uint8_t*>(m_payload.data());
        *size = static_cast<uint32_t>(m_payload.size());
        return true;
    }
    bool GetAdditionalData(const uint8_t**, uint32_t*) const override { return false; }
    bool IsBeforeSeekTarget() const override { return false; }
    bool GetDuration(uint64_t* duration) const override {
        if (m_duration < 0) return false;
        *duration = static_cast<uint64_t>(m_duration);
        return true;
    }

private:
    std::string m_payload;
    uint64_t m_start;
    int64_t m_duration;
};

// Builds each string from pointer and length, so a zero byte inside a text would not cut it short.
// The order is kept as given, which makes a comparison check the start order as well.
std::vector<std::string> Current(const SubtitleCues& cues) {
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < cues.GetCurrentCount(); ++i) {
        uint32_t length = 0;
        const char* text = cues.GetCurrentText(i, length);
        texts.emplace_back(text, length);
    }
    return texts;
}

using Texts = std::vector<std::string>;

}  // namespace

TEST(SubtitleCues, FormatsByCodec) {
    EXPECT_EQ(SubtitleCues::FormatOf("D_WEBVTT/SUBTITLES"), SubtitleFormat::WebmWebVtt);
    EXPECT_EQ(SubtitleCues::FormatOf("D_WEBVTT/METADATA"), SubtitleFormat::WebmWebVtt);
    EXPECT_EQ(SubtitleCues::FormatOf("S_TEXT/WEBVTT"), SubtitleFormat::MatroskaWebVtt);
    EXPECT_EQ(SubtitleCues::FormatOf("S_TEXT/UTF8"), SubtitleFormat::PlainText);
    EXPECT_EQ(SubtitleCues::FormatOf("S_TEXT/ASS"), SubtitleFormat::None);
    EXPECT_EQ(SubtitleCues::FormatOf(""), SubtitleFormat::None);
}

// In the WebM form the first line is the identifier and the second the settings, so
// "intro\nalign:start\nHello\nworld" gives "Hello\nworld". The Matroska form has text from its
// first line on. Line breaks at the end are dropped, and the invalid byte FF becomes the three
// bytes of U+FFFD.
TEST(SubtitleCues, TextOfEachFormat) {
    const struct {
        std::string payload;
        SubtitleFormat format;
        Texts expected;
    } cases[] = {
        {"intro\nalign:start\nHello\nworld", SubtitleFormat::WebmWebVtt, {"Hello\nworld"}},
        {"\n\nNo identifier\n", SubtitleFormat::WebmWebVtt, {"No identifier"}},
        {"only one line", SubtitleFormat::WebmWebVtt, {}},  // no settings line: not a cue
        {"id\nsettings\n", SubtitleFormat::WebmWebVtt, {}},   // no text
        {"kept whole\nsecond line\r\n", SubtitleFormat::MatroskaWebVtt, {"kept whole\nsecond line"}},
        {"bad \xFF byte", SubtitleFormat::PlainText, {"bad \xEF\xBF\xBD byte"}},
        {"ignored", SubtitleFormat::None, {}},
    };
    TestSupport::MemoryBalance balance;
    for (const auto& c : cases) {
        SubtitleCues cues;
        cues.Add(TextBlock(c.payload, 100 * kMs, 500 * kMs), 3, c.format);
        // 200 ms lies inside the cue's span of 100 to 600 ms, so an empty result means that no cue
        // was made, not that it was missed.
        cues.Update(200 * kMs, 3);
        EXPECT_EQ(Current(cues), c.expected) << c.payload;
    }
}

TEST(SubtitleCues, IntervalsStartOrderAndTracks) {
    TestSupport::MemoryBalance balance;
    SubtitleCues cues;
    cues.Add(TextBlock("B", 300 * kMs, 400 * kMs), 1, SubtitleFormat::PlainText);
    cues.Add(TextBlock("A", 100 * kMs, 1000 * kMs), 1, SubtitleFormat::PlainText);  // read later, starts first
    cues.Add(TextBlock("other", 100 * kMs, 1000 * kMs), 2, SubtitleFormat::PlainText);
    cues.Add(TextBlock("open", 800 * kMs), 1, SubtitleFormat::PlainText);  // no duration
    cues.Add(TextBlock("next", 1500 * kMs, 100 * kMs), 1, SubtitleFormat::PlainText);
    // The steps share one object and must run in order, because the changed flag is relative to
    // the Update before. A cue counts from its start up to, but not including, its end: B spans
    // 300 to 700 ms, so it is there at 699 and gone at 700. The cue without a duration stays until
    // "next" starts at 1500.
    const struct {
        uint64_t time;
        bool changed;
        Texts expected;
    } steps[] = {
        {50 * kMs, false, {}},          {100 * kMs, true, {"A"}},           {300 * kMs, true, {"A", "B"}},
        {699 * kMs, false, {"A", "B"}}, {700 * kMs, true, {"A"}},           {800 * kMs, true, {"A", "open"}},
        {1100 * kMs, true, {"open"}},   {1499 * kMs, false, {"open"}},      {1500 * kMs, true, {"next"}},
        {1600 * kMs, true, {}},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(cues.Update(step.time, 1), step.changed) << step.time;
        EXPECT_EQ(Current(cues), step.expected) << step.time;
    }
    // The last step left nothing current, so switching to a track that also has nothing to show is
    // no change.
    EXPECT_TRUE(cues.Update(1600 * kMs, 2) == false);  // the other track's cue ended by then too
}

TEST(SubtitleCues, ClearTellsTheNextUpdateOfTheChange) {
    TestSupport::MemoryBalance balance;
    SubtitleCues cues;
    cues.Add(TextBlock("shown", 0, 1000 * kMs), 0, SubtitleFormat::PlainText);
    EXPECT_TRUE(cues.Update(10 * kMs, 0));
    // Clear empties the current texts at once, yet the next Update still returns true, even for
    // the same time, so a caller that watches only that result learns of it. The Update after that
    // returns false again.
    cues.Clear();
    EXPECT_EQ(cues.GetCurrentCount(), 0u);
    EXPECT_TRUE(cues.Update(10 * kMs, 0));
    EXPECT_FALSE(cues.Update(20 * kMs, 0));
}

TEST(SubtitleCues, TextIsCutAtACharacterBoundaryAndCuesAreCapped) {
    TestSupport::MemoryBalance balance;
    SubtitleCues cues;
    std::string longText = "x" + std::string(MediaLimits::kMaxCueTextBytes, '\0');
    // Fills everything after the "x" with two-byte characters, which puts each of them at an odd
    // offset. With a cap of 8, for example, the fourth character would take bytes 7 and 8 and
    // straddle the limit, so 7 bytes remain.
    for (size_t i = 1; i < longText.size(); i += 2) longText.replace(i, 2, "\xC3\xA9");
    // The braces accept kMs as a signed value because it is a constant that fits; the product is
    // then signed, as the duration parameter is.
    const int64_t hour = 3600000 * int64_t{kMs};
    cues.Add(TextBlock(longText, 0, hour), 0, SubtitleFormat::PlainText);
    cues.Update(0, 0);
    ASSERT_EQ(cues.GetCurrentCount(), 1u);
    uint32_t length = 0;
    cues.GetCurrentText(0, length);
    EXPECT_EQ(length, MediaLimits::kMaxCueTextBytes - 1);  // "x" and whole two-byte characters
    for (uint32_t i = 1; i < MediaLimits::kMaxHeldCues + 10; ++i)
        cues.Add(TextBlock("c", i * kMs, hour), 0, SubtitleFormat::PlainText);
    // With the long cue, kMaxHeldCues + 10 were added, and those starting at 0 to kMaxHeldCues + 5
    // ms have begun by now, six more than the cap. Had the latest starts been the ones kept, four
    // of them would still lie ahead and the count would fall short.
    cues.Update(MediaLimits::kMaxHeldCues * kMs + 5 * kMs, 0);
    EXPECT_EQ(cues.GetCurrentCount(), MediaLimits::kMaxHeldCues);
}
