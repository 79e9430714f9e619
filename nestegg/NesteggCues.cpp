// Cues and seeking by track and time.
#include "EbmlIds.h"
#include "EbmlReader.h"
#include "NesteggInternal.h"
#include "NesteggLimits.h"

namespace {

struct TrackPosition {
    uint64_t track = 0;
    uint64_t cluster = 0;
    bool hasCluster = false;
};

NeStatus ReadTrackPositionChild(nestegg* ctx, const NeElement& child, TrackPosition* position) {
    if (child.id == EbmlId::kCueTrack) return NeReadUint(ctx, child, &position->track);
    if (child.id == EbmlId::kCueClusterPosition) {
        position->hasCluster = true;
        return NeReadUint(ctx, child, &position->cluster);
    }
    return NeStatus::Ok;
}

NeStatus ReadTrackPositions(nestegg* ctx, const NeElement& element) {
    TrackPosition position;
    NeStatus status =
        NeForEachChild(ctx, element, [&](const NeElement& e) { return ReadTrackPositionChild(ctx, e, &position); });
    if (status != NeStatus::Ok || position.track == 0 || !position.hasCluster) return status;
    if (ctx->cues.Size() >= NesteggLimits::kMaxCueEntries) return NeStatus::Ok;
    return ctx->cues.Append(NeCueEntry{0, position.track, position.cluster}) ? NeStatus::Ok : NeStatus::Error;
}

// A CuePoint's entries are appended as they come and get the point's time at its end (CueTime
// may follow the positions); a point that is malformed or has no time leaves nothing behind.
NeStatus ReadCuePoint(nestegg* ctx, const NeElement& point) {
    const size_t first = ctx->cues.Size();
    uint64_t time = 0;
    bool hasTime = false;
    NeStatus status = NeForEachChild(ctx, point, [&](const NeElement& child) {
        if (child.id == EbmlId::kCueTime) {
            hasTime = true;
            return NeReadUint(ctx, child, &time);
        }
        return child.id == EbmlId::kCueTrackPositions ? ReadTrackPositions(ctx, child) : NeStatus::Ok;
    });
    if (status != NeStatus::Ok || !hasTime) {
        ctx->cues.Truncate(first);
        return status;
    }
    for (size_t i = first; i < ctx->cues.Size(); ++i) ctx->cues[i].time = time;
    return NeStatus::Ok;
}

void LoadCuesIfLocated(nestegg* ctx) {
    if (ctx->cuesLoaded || !ctx->cuesLocation.known) return;
    if (NeSeekTo(ctx, ctx->cuesLocation.offset) != NeStatus::Ok) return;  // tried again on the next seek
    ctx->cuesLoaded = true;
    NeElement cues;
    if (NeReadElementHeader(ctx, &cues) != NeStatus::Ok || cues.id != EbmlId::kCues) return;
    if (!NeFitsWithin(cues, ctx->segmentEnd)) return;
    NeParseCues(ctx, cues);  // whatever was read before a fault is kept
}

// The Cluster offset of the last cue point at or before `target` for the track.
bool FindCueCluster(nestegg* ctx, uint64_t trackNumber, uint64_t target, uint64_t* offset) {
    bool found = false;
    uint64_t bestTime = 0;
    for (const NeCueEntry& entry : ctx->cues) {
        if (entry.track != trackNumber || entry.time > UINT64_MAX / ctx->timecodeScale) continue;
        uint64_t time = entry.time * ctx->timecodeScale;
        uint64_t clusterOffset = 0;
        if (time > target || (found && time <= bestTime)) continue;
        if (!NeSegmentOffset(ctx, entry.clusterPosition, &clusterOffset)) continue;
        found = true;
        bestTime = time;
        *offset = clusterOffset;
    }
    return found;
}

// Where the block reader stands, so that a seek the stream cannot carry out leaves it there.
struct ReadPosition {
    uint64_t position;
    NeStatus readState;
    bool inCluster;
    bool clusterSized;
    uint64_t clusterEnd;
    bool hasClusterTimecode;
    uint64_t clusterTimecode;

    static ReadPosition Of(const nestegg& ctx) {
        return ReadPosition{ctx.position,   ctx.readState,          ctx.inCluster,      ctx.clusterSized,
                            ctx.clusterEnd, ctx.hasClusterTimecode, ctx.clusterTimecode};
    }
    void RestoreTo(nestegg& ctx) const {
        ctx.position = position;
        ctx.readState = readState;
        ctx.inCluster = inCluster;
        ctx.clusterSized = clusterSized;
        ctx.clusterEnd = clusterEnd;
        ctx.hasClusterTimecode = hasClusterTimecode;
        ctx.clusterTimecode = clusterTimecode;
    }
};

// Positions the reader inside the Cluster at `offset`, if one is really there.
bool EnterClusterAt(nestegg* ctx, uint64_t offset) {
    NeElement cluster;
    if (NeReadElementAt(ctx, offset, EbmlId::kCluster, &cluster) != NeStatus::Ok) return false;
    return NeHandleSegmentChild(ctx, cluster) == NeStatus::Ok;
}

}  // namespace

NeStatus NeParseCues(nestegg* ctx, const NeElement& cues) {
    ctx->cuesLoaded = true;
    return NeForEachChild(ctx, cues, [&](const NeElement& child) {
        return child.id == EbmlId::kCuePoint ? ReadCuePoint(ctx, child) : NeStatus::Ok;
    });
}

extern "C" {

int nestegg_has_cues(nestegg* context) {
    if (context == nullptr) return 0;
    return (context->cuesLoaded && context->cues.Size() > 0) || (!context->cuesLoaded && context->cuesLocation.known);
}

// Without a usable cue point the first Cluster stands in for one at time 0: the caller then
// reads from the start and drops what lies before its target, which is exact, only slower.
int nestegg_track_seek(nestegg* context, unsigned int track, uint64_t tstamp) {
    const NeTrack* entry = NeTrackAt(context, track);
    if (entry == nullptr) return -1;
    const uint64_t trackNumber = entry->number;
    const ReadPosition before = ReadPosition::Of(*context);
    LoadCuesIfLocated(context);
    context->inCluster = false;
    context->readState = NeStatus::Ok;
    uint64_t clusterOffset = 0;
    if (FindCueCluster(context, trackNumber, tstamp, &clusterOffset) && EnterClusterAt(context, clusterOffset))
        return 0;
    context->inCluster = false;
    if (NeSeekTo(context, context->packetsStart) == NeStatus::Ok) return 0;
    context->readState = NeStatus::Error;
    // A stream that could not move at all is still where reading stood.
    if (context->io.tell(context->io.userdata) == static_cast<int64_t>(before.position)) before.RestoreTo(*context);
    return -1;
}

}  // extern "C"
