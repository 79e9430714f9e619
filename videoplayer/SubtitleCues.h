// SubtitleCues: the subtitle cues read ahead of the picture, of every subtitle track the module
// reads, and the texts of the selected track's cues that the picture's time falls in.
//
// A block of a subtitle track is one cue: it starts at the block's time and lasts its
// BlockDuration (without one, until the track's next cue begins). Its text is the payload, for
// WebM's WebVTT mapping (D_WEBVTT/*) the part after the cue identifier and settings lines;
// Matroska's S_TEXT/WEBVTT keeps those in a BlockAddition and S_TEXT/UTF8 has none. The text is
// cut to MediaLimits::kMaxCueTextBytes and made valid UTF-8.
//
// Threads: main thread only (the controller's).
#pragma once

#include <cstdint>

#include "IEncodedFrame.h"
#include "TrackableContainer.h"

enum class SubtitleFormat : uint32_t { None, WebmWebVtt, MatroskaWebVtt, PlainText };

class SubtitleCues {
public:
    // What a CodecID's blocks hold; None for a codec whose cues the module cannot show.
    static SubtitleFormat FormatOf(const char* codec);

    SubtitleCues() = default;
    SubtitleCues(const SubtitleCues&) = delete;
    SubtitleCues& operator=(const SubtitleCues&) = delete;

    // Keeps the block's cue for `track`; a block without text, or beyond the cap, is left out.
    void Add(const IEncodedFrame& block, int32_t track, SubtitleFormat format);
    // Forgets every cue (a seek: the reader reads them again from the target's Cluster).
    void Clear();
    // Makes the current list that of `track`'s cues whose interval holds `time`, in start order,
    // and lets go of every cue that has ended by then. True when the list changed.
    bool Update(uint64_t time, int32_t track);

    uint32_t GetCurrentCount() const { return static_cast<uint32_t>(m_current.size()); }
    // The i-th current text and its length in bytes (valid UTF-8, not NUL-terminated).
    const char* GetCurrentText(uint32_t i, uint32_t& length) const;

private:
    struct Cue {
        Cue() = default;
        Cue(Cue&& other) noexcept;
        Cue& operator=(Cue&& other) noexcept;
        ~Cue();
        Cue(const Cue&) = delete;
        Cue& operator=(const Cue&) = delete;

        uint64_t serial = 0;  // tells cues apart across updates
        int32_t track = -1;
        uint64_t start = 0;
        uint64_t end = UINT64_MAX;
        bool endsAtNextCue = false;
        char* text = nullptr;
        uint32_t length = 0;
    };

    struct Shown {
        uint64_t start;
        uint64_t serial;
    };

    void EndOpenCuesAt(int32_t track, uint64_t time);
    void DropEndedBy(uint64_t time);
    void CollectShowing(uint64_t time, int32_t track);
    const Cue* FindSerial(uint64_t serial) const;

    TrackableVector<Cue> m_cues{"SubtitleCues::m_cues"};  // in the order read
    // The current list in start order; the next one is made in m_showing, whose storage stays
    // from update to update.
    TrackableVector<Shown> m_current{"SubtitleCues::m_current"};
    TrackableVector<Shown> m_showing{"SubtitleCues::m_showing"};
    bool m_clearedWhileShowing = false;
    uint64_t m_nextSerial = 1;
};
