// What the reader's parts share: element parsers for the Segment's children, the block reader,
// the packet record, and the step that handles one element directly inside the Segment.
#pragma once

#include <cstdint>

#include "NesteggContext.h"

// Tracks (NesteggTracks.cpp).
NeStatus NeParseTracks(nestegg* ctx, const NeElement& tracks);
void NeFreeTracks(nestegg* ctx);
const NeTrack* NeTrackAt(nestegg* ctx, unsigned int track);
bool NeTrackIndexOfNumber(nestegg* ctx, uint64_t number, unsigned int* index);

// Segment head (NesteggSegment.cpp).
NeStatus NeParseInfo(nestegg* ctx, const NeElement& info);
NeStatus NeParseSeekHead(nestegg* ctx, const NeElement& seekHead);
// The absolute offset of a position stated relative to the Segment's payload; false when it
// lies outside the Segment.
bool NeSegmentOffset(const nestegg* ctx, uint64_t relative, uint64_t* absolute);
// Reads the element header at an absolute offset and checks its ID.
NeStatus NeReadElementAt(nestegg* ctx, uint64_t offset, uint64_t id, NeElement* element);

// Cues (NesteggCues.cpp). Parsing keeps the cue points read before a malformed one.
NeStatus NeParseCues(nestegg* ctx, const NeElement& cues);

// Reading (NesteggRead.cpp): the handling of one element met directly inside the Segment while
// reading packets (a Cluster is entered, everything else noted where useful and skipped).
NeStatus NeHandleSegmentChild(nestegg* ctx, const NeElement& element);

// Blocks (NesteggBlock.cpp).
struct NeFrame {
    size_t offset;  // into the packet's data
    size_t size;
};

struct NeAddition {
    uint64_t id;
    NeBuffer data;
    NeAddition* next;
};

void NeFreeAdditions(NeAddition* additions);

// Reads a SimpleBlock or BlockGroup; Ok with a null packet for a block of an unknown track or
// a group without a block.
NeStatus NeReadSimpleBlock(nestegg* ctx, const NeElement& element, nestegg_packet** packet);
NeStatus NeReadBlockGroup(nestegg* ctx, const NeElement& element, nestegg_packet** packet);

struct nestegg_packet {
    unsigned int track;
    uint64_t timestamp;  // ns
    NeBuffer data;  // the whole block payload; frames point into it
    NeAddition* additions;
    bool hasDiscardPadding;
    int64_t discardPadding;  // ns
    bool hasDuration;
    uint64_t duration;  // ns
    unsigned int frameCount;
    NeFrame frames[1];  // frameCount entries, allocated with the record
};
