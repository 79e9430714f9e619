/*
 * Turns subtitle blocks into cues that own their text, and works out which of them show at a given
 * time. Add cleans a block's payload and appends its cue to m_cues; Update drops ended cues,
 * collects the selected track's started ones in m_showing and compares their serials with
 * m_current. Dropping comes first because collecting checks no end times. The two lists hold
 * serials rather than pointers, so they survive cues moving within m_cues, and GetCurrentText
 * finds the text by serial.
 */
#include "SubtitleCues.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "MediaLimits.h"
#include "Utf8Text.h"
#include "VireMemory.h"

namespace {

// Each byte of a text may become a three-byte replacement character.
constexpr uint64_t kReplacementGrowth = 3;

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The text of a WebM WebVTT block: what follows the identifier line and the settings line.
bool SkipLines(const uint8_t*& data, uint32_t& size, int lines) {
    // Empty lines count too: "id\n\nHello" loses 3 bytes, then 1, leaving "Hello". Fewer than
    // `lines` newlines make the block unusable.
    for (int i = 0; i < lines; ++i) {
        const void* newline = std::memchr(data, '\n', size);
        if (newline == nullptr) return false;
        const auto skipped = static_cast<uint32_t>(static_cast<const uint8_t*>(newline) - data) + 1;
        data += skipped;
        size -= skipped;
    }
    return true;
}

void TrimLineEnds(const uint8_t* data, uint32_t& size) {
    while (size > 0 && (data[size - 1] == '\n' || data[size - 1] == '\r')) --size;
}

}  // namespace

SubtitleFormat SubtitleCues::FormatOf(const char* codec) {
    if (StartsWith(codec, "D_WEBVTT/")) return SubtitleFormat::WebmWebVtt;
    if (std::strcmp(codec, "S_TEXT/WEBVTT") == 0) return SubtitleFormat::MatroskaWebVtt;
    if (std::strcmp(codec, "S_TEXT/UTF8") == 0) return SubtitleFormat::PlainText;
    return SubtitleFormat::None;
}

// The member initializers have set text to null by the time the assignment frees it.
SubtitleCues::Cue::Cue(Cue&& other) noexcept { *this = std::move(other); }

SubtitleCues::Cue& SubtitleCues::Cue::operator=(Cue&& other) noexcept {
    // Without this test a self-move would free the text and then lose it.
    if (this == &other) return *this;
    NOXFreeWithTracking(text);
    serial = other.serial;
    track = other.track;
    start = other.start;
    end = other.end;
    endsAtNextCue = other.endsAtNextCue;
    text = other.text;
    length = other.length;
    // Ownership has moved; otherwise both destructors would free the same text.
    other.text = nullptr;
    other.length = 0;
    return *this;
}

SubtitleCues::Cue::~Cue() { NOXFreeWithTracking(text); }

void SubtitleCues::Add(const IEncodedFrame& block, int32_t track, SubtitleFormat format) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    if (format == SubtitleFormat::None || m_cues.size() >= MediaLimits::kMaxHeldCues ||
        !block.GetFrameData(0, &data, &size) || data == nullptr)
        return;
    if (format == SubtitleFormat::WebmWebVtt && !SkipLines(data, size, 2)) return;
    TrimLineEnds(data, size);
    if (size == 0) return;
    // The product is taken in 64 bits so that a huge block cannot wrap it. 10 bytes ask for 31,
    // the last for the terminator.
    const uint64_t capacity = std::min<uint64_t>(uint64_t{size} * kReplacementGrowth, MediaLimits::kMaxCueTextBytes) + 1;
    Cue cue;
    cue.text = static_cast<char*>(NOXMallocWithTracking(static_cast<size_t>(capacity), "SubtitleCues/text", __FILE__,
                                                        __LINE__));
    if (cue.text == nullptr) return;
    cue.length = static_cast<uint32_t>(
        Utf8Text::CopyValid(cue.text, static_cast<size_t>(capacity), reinterpret_cast<const char*>(data), size));
    // Serials are not reset by Clear, so a cue read again after a seek counts as a new one.
    cue.serial = m_nextSerial++;
    cue.track = track;
    cue.start = block.GetTimestamp();
    uint64_t duration = 0;
    cue.endsAtNextCue = !block.GetDuration(&duration);
    // A missing duration and a sum past 64 bits both leave the end open at UINT64_MAX; start 5
    // with duration 3 ends at 8.
    cue.end = cue.endsAtNextCue || duration > UINT64_MAX - cue.start ? UINT64_MAX : cue.start + duration;
    // Done before the new cue is stored, or it would be ended at its own start.
    EndOpenCuesAt(track, cue.start);
    m_cues.push_back(std::move(cue));
}

// A cue without a duration lasts until the next cue of its track begins.
void SubtitleCues::EndOpenCuesAt(int32_t track, uint64_t time) {
    for (Cue& cue : m_cues) {
        if (cue.track != track || !cue.endsAtNextCue || time < cue.start) continue;
        cue.end = time;
        cue.endsAtNextCue = false;
    }
}

void SubtitleCues::Clear() {
    m_cues.clear();
    // Remembered because the next list may be empty as well, and Update would then see no
    // difference from the emptied m_current.
    m_clearedWhileShowing = m_clearedWhileShowing || !m_current.empty();
    m_current.clear();
}

bool SubtitleCues::Update(uint64_t time, int32_t track) {
    DropEndedBy(time);
    CollectShowing(time, track);
    bool changed = m_clearedWhileShowing || m_showing.size() != m_current.size();
    m_clearedWhileShowing = false;
    // Reached with equal sizes only, so one index fits both lists.
    for (size_t i = 0; !changed && i < m_showing.size(); ++i) changed = m_showing[i].serial != m_current[i].serial;
    if (!changed) return false;
    m_current.clear();
    // Without memory for the list it shows none until the next change.
    if (m_current.reserve(m_showing.size()))
        for (const Shown& shown : m_showing) m_current.push_back(shown);
    return true;
}

// A cue that finds no room (no memory) is left out of the list.
void SubtitleCues::CollectShowing(uint64_t time, int32_t track) {
    m_showing.clear();
    for (const Cue& cue : m_cues)
        if (cue.track == track && cue.start <= time) m_showing.push_back(Shown{cue.start, cue.serial});
    // Stable, so cues with the same start keep their order in m_cues.
    std::stable_sort(m_showing.begin(), m_showing.end(), [](const Shown& a, const Shown& b) { return a.start < b.start; });
}

void SubtitleCues::DropEndedBy(uint64_t time) {
    // Runs backwards so that an erase shifts only cues already checked. The end is exclusive and
    // the track is not asked.
    for (size_t i = m_cues.size(); i-- > 0;)
        if (m_cues[i].end <= time) m_cues.erase(&m_cues[i]);
}

const SubtitleCues::Cue* SubtitleCues::FindSerial(uint64_t serial) const {
    for (const Cue& cue : m_cues)
        if (cue.serial == serial) return &cue;
    return nullptr;
}

const char* SubtitleCues::GetCurrentText(uint32_t i, uint32_t& length) const {
    length = 0;
    const Cue* cue = i < m_current.size() ? FindSerial(m_current[i].serial) : nullptr;
    // An index past the list gives an empty text of length 0. Otherwise the pointer belongs to the
    // cue and lasts until Update or Clear drops it.
    if (cue == nullptr) return "";
    length = cue->length;
    return cue->text;
}
