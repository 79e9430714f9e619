// The reader's state: the open stream, what the Segment's head said, the Cues, and where the
// block reader stands. Internal to nestegg/.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "MallocArray.h"
#include "NesteggLimits.h"
#include "NesteggPayloads.h"
#include "nestegg.h"

// Result of every internal read step; the public calls map it to nestegg's return values.
enum class NeStatus { Ok, End, Error };

// One element header as found in the file.
struct NeElement {
    uint64_t id = 0;
    uint64_t start = 0;      // offset of the ID
    uint64_t dataStart = 0;  // offset of the payload
    uint64_t size = 0;       // payload bytes; meaningless when unknownSize
    bool unknownSize = false;

    uint64_t End() const { return dataStart + size; }
};

// A byte buffer on malloc, or a block payload carved from the reader's chunks.
struct NeBuffer {
    unsigned char* data = nullptr;
    size_t size = 0;
    bool chunked = false;
};

// Frees the buffer's bytes, whichever way they were had.
inline void NeFreeBuffer(const NeBuffer& buffer) {
    if (buffer.chunked)
        NePayloadChunks::Free(buffer.data);
    else
        std::free(buffer.data);
}

// A TrackEntry with the values as stored (or the defaults nestegg reports when absent).
struct NeTrack {
    uint64_t number = 0;
    uint64_t type = 0;
    char* codecId = nullptr;
    char* name = nullptr;
    char* language = nullptr;       // the Language element; null when absent ("eng")
    char* languageBcp47 = nullptr;  // LanguageBCP47, which takes precedence when present
    uint64_t flagDefault = 1;
    uint64_t flagForced = 0;
    uint64_t defaultDuration = 0;  // ns; 0 when absent
    NeBuffer codecPrivate;
    uint64_t codecDelay = 0;
    uint64_t seekPreroll = 0;
    uint64_t pixelWidth = 0;
    uint64_t pixelHeight = 0;
    uint64_t displayWidth = 0;
    uint64_t displayHeight = 0;
    bool hasDisplayWidth = false;
    bool hasDisplayHeight = false;
    uint64_t cropBottom = 0;
    uint64_t cropTop = 0;
    uint64_t cropLeft = 0;
    uint64_t cropRight = 0;
    uint64_t stereoMode = 0;
    uint64_t alphaMode = 0;
    uint64_t matrixCoefficients = 2;  // Colour: 2 = unspecified
    uint64_t colourRange = 0;         // Colour: 0 = unspecified
    double samplingFrequency = 8000.0;
    uint64_t channels = 1;
    uint64_t bitDepth = 16;
};

// One track position of one cue point, with the time still in timecode-scale units and the
// Cluster's offset relative to the Segment's payload.
struct NeCueEntry {
    uint64_t time;
    uint64_t track;
    uint64_t clusterPosition;
};

// Where a top-level element lies, absolute; found through the SeekHead or met while reading.
struct NeLocation {
    bool known = false;
    uint64_t offset = 0;

    void Set(uint64_t at) {
        if (known) return;  // the first one found is the one used
        known = true;
        offset = at;
    }
};

struct nestegg {
    nestegg_io io{};
    uint64_t maxOffset = UINT64_MAX;  // reads ending beyond it are the end of the stream
    uint64_t position = 0;            // the stream position as this reader has moved it
    NeStatus readState = NeStatus::Ok;  // End and Error stick until a seek or a resync succeeds
    uint64_t damageAt = 0;              // where the element that made reading fail began

    uint64_t segmentStart = 0;  // first byte of the Segment's payload
    uint64_t segmentEnd = UINT64_MAX;
    bool segmentSized = false;

    uint64_t timecodeScale = 1000000;
    bool hasDuration = false;
    double duration = 0.0;
    bool infoRead = false;
    bool tracksRead = false;
    MallocArray<NeTrack> tracks;

    NeLocation infoLocation;
    NeLocation tracksLocation;
    NeLocation cuesLocation;
    bool cuesLoaded = false;
    MallocArray<NeCueEntry> cues;

    uint64_t packetsStart = 0;  // where the first Cluster lies (or would)

    bool inCluster = false;
    bool clusterSized = false;
    uint64_t clusterEnd = 0;
    bool hasClusterTimecode = false;
    uint64_t clusterTimecode = 0;

    unsigned char scratch[NesteggLimits::kSkipByReadBytes];  // what short skips read into
    NePayloadChunks payloads;  // where block payloads up to its kMaxPayloadBytes are carved
};
