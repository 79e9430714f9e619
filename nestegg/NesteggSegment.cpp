// The Segment's head: Info, SeekHead, and finding elements that the SeekHead points to.
#include "EbmlIds.h"
#include "EbmlReader.h"
#include "NesteggInternal.h"

namespace {

// Reads the parts of the Segment that describe the rest: time scale and duration from Info, and
// the places of Cues, Tracks and Info from SeekHead. A SeekEntry gathers one Seek's ID and
// position, which may come in either order, and only a complete pair is turned into an absolute
// offset and stored in the context. NeReadElementAt later goes to such an offset and checks that
// the expected element is there.
struct SeekEntry {
    uint64_t id = 0;
    uint64_t position = 0;
    bool hasId = false;
    bool hasPosition = false;
};

NeStatus ReadSeekChild(nestegg* ctx, const NeElement& child, SeekEntry* entry) {
    // A longer ID is passed over, so hasId stays false and ReadSeek drops the entry.
    if (child.id == EbmlId::kSeekId && child.size <= 4) {
        entry->hasId = true;
        return NeReadUint(ctx, child, &entry->id);  // the ID's bytes, marker bits included
    }
    if (child.id == EbmlId::kSeekPosition) {
        entry->hasPosition = true;
        return NeReadUint(ctx, child, &entry->position);
    }
    return NeStatus::Ok;
}

NeStatus ReadSeek(nestegg* ctx, const NeElement& seek) {
    SeekEntry entry;
    NeStatus status = NeForEachChild(ctx, seek, [&](const NeElement& e) { return ReadSeekChild(ctx, e, &entry); });
    uint64_t offset = 0;
    // An incomplete entry, or one that points outside the Segment, leaves status at Ok, so the
    // remaining Seek entries are still read.
    if (status != NeStatus::Ok || !entry.hasId || !entry.hasPosition || !NeSegmentOffset(ctx, entry.position, &offset))
        return status;
    if (entry.id == EbmlId::kCues) ctx->cuesLocation.Set(offset);
    if (entry.id == EbmlId::kTracks) ctx->tracksLocation.Set(offset);
    if (entry.id == EbmlId::kInfo) ctx->infoLocation.Set(offset);
    return NeStatus::Ok;
}

NeStatus ReadInfoChild(nestegg* ctx, const NeElement& child) {
    if (child.id == EbmlId::kTimecodeScale) {
        uint64_t scale = 0;
        NeStatus status = NeReadUint(ctx, child, &scale);
        if (status == NeStatus::Ok && scale != 0) ctx->timecodeScale = scale;  // 0 would collapse all times
        return status;
    }
    if (child.id == EbmlId::kDuration) {
        ctx->hasDuration = true;
        return NeReadFloat(ctx, child, &ctx->duration);
    }
    return NeStatus::Ok;
}

}  // namespace

NeStatus NeParseInfo(nestegg* ctx, const NeElement& info) {
    // Set before the children are read, so the head walk does not parse a second Info.
    ctx->infoRead = true;
    return NeForEachChild(ctx, info, [&](const NeElement& child) { return ReadInfoChild(ctx, child); });
}

NeStatus NeParseSeekHead(nestegg* ctx, const NeElement& seekHead) {
    return NeForEachChild(ctx, seekHead, [&](const NeElement& child) {
        return child.id == EbmlId::kSeek ? ReadSeek(ctx, child) : NeStatus::Ok;
    });
}

bool NeSegmentOffset(const nestegg* ctx, uint64_t relative, uint64_t* absolute) {
    // Tested before the addition, which could otherwise wrap to a small, plausible offset. With
    // segmentStart 40, a relative position of 100 becomes 140.
    if (relative > UINT64_MAX - ctx->segmentStart) return false;
    uint64_t offset = ctx->segmentStart + relative;
    if (ctx->segmentSized && offset >= ctx->segmentEnd) return false;
    *absolute = offset;
    return true;
}

NeStatus NeReadElementAt(nestegg* ctx, uint64_t offset, uint64_t id, NeElement* element) {
    NeStatus status = NeSeekTo(ctx, offset);
    if (status == NeStatus::Ok) status = NeReadElementHeader(ctx, element);
    // A stale or wrong SeekHead entry shows up here as another ID. On Ok the reader stands just
    // after the header, ready for the element's content.
    if (status == NeStatus::Ok && element->id != id) status = NeStatus::Error;
    return status;
}
