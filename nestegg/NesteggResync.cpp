// Reading on after damage: from where reading failed, forward to the next Cluster that parses,
// so that a damaged stretch costs only the blocks inside it. Also what is known of data that
// ends before the Segment does.
#include <cstring>

#include "EbmlIds.h"
#include "EbmlReader.h"
#include "NesteggInternal.h"

namespace {

constexpr unsigned char kClusterId[4] = {0x1F, 0x43, 0xB6, 0x75};
constexpr size_t kIdLength = sizeof kClusterId;

bool BeyondSegment(const nestegg* ctx, uint64_t offset) { return ctx->segmentSized && offset >= ctx->segmentEnd; }

// Bytes from `offset` into `buffer`, as many as the data still holds up to `capacity`; 0 at the
// end of the data (or when the stream cannot get there). A short read at the end of the data
// delivers what there is, and the stream's position then tells how much that was.
size_t ReadAvailable(nestegg* ctx, uint64_t offset, unsigned char* buffer, size_t capacity) {
    if (offset >= ctx->maxOffset || NeSeekTo(ctx, offset) != NeStatus::Ok) return 0;
    if (capacity > ctx->maxOffset - offset) capacity = static_cast<size_t>(ctx->maxOffset - offset);
    const NeStatus status = NeRead(ctx, buffer, capacity);
    if (status == NeStatus::Ok) return capacity;
    if (status == NeStatus::Error) return 0;
    const int64_t reached = ctx->io.tell(ctx->io.userdata);
    if (reached < 0 || static_cast<uint64_t>(reached) <= offset) return 0;
    const uint64_t delivered = static_cast<uint64_t>(reached) - offset;
    return delivered < capacity ? static_cast<size_t>(delivered) : capacity;
}

// The offset of the next Cluster ID at or after `from`; false when the data or the Segment ends
// first. The pieces overlap by the ID's length less one, so an ID across two pieces is found.
bool FindClusterId(nestegg* ctx, uint64_t from, uint64_t* found) {
    unsigned char* piece = ctx->scratch;
    const size_t capacity = sizeof ctx->scratch;
    for (uint64_t offset = from; !BeyondSegment(ctx, offset);) {
        const size_t length = ReadAvailable(ctx, offset, piece, capacity);
        if (length < kIdLength) return false;
        for (size_t i = 0; i + kIdLength <= length; ++i) {
            if (std::memcmp(piece + i, kClusterId, kIdLength) != 0) continue;
            *found = offset + i;
            return !BeyondSegment(ctx, *found);
        }
        if (length < capacity) return false;
        offset += length - (kIdLength - 1);
    }
    return false;
}

// Enters the Cluster at `offset` when it parses: a size that fits the Segment (or an unknown
// one) and a Timecode as its first child. The reader then stands after the Timecode.
bool EnterSoundClusterAt(nestegg* ctx, uint64_t offset) {
    NeElement cluster;
    if (NeReadElementAt(ctx, offset, EbmlId::kCluster, &cluster) != NeStatus::Ok) return false;
    if (!cluster.unknownSize && !NeFitsWithin(cluster, ctx->segmentEnd)) return false;
    const uint64_t bound = cluster.unknownSize ? ctx->segmentEnd : cluster.End();
    NeElement timecode;
    uint64_t value = 0;
    if (NeReadElementHeader(ctx, &timecode) != NeStatus::Ok || timecode.id != EbmlId::kTimecode ||
        !NeFitsWithin(timecode, bound) || NeReadUint(ctx, timecode, &value) != NeStatus::Ok)
        return false;
    if (NeHandleSegmentChild(ctx, cluster) != NeStatus::Ok) return false;
    ctx->clusterTimecode = value;
    ctx->hasClusterTimecode = true;
    return true;
}

}  // namespace

extern "C" {

int nestegg_resync(nestegg* context) {
    if (context == nullptr || context->readState != NeStatus::Error) return -1;
    context->inCluster = false;
    uint64_t candidate = context->damageAt;
    while (FindClusterId(context, candidate + 1, &candidate)) {
        if (EnterSoundClusterAt(context, candidate)) {
            context->readState = NeStatus::Ok;
            return 0;
        }
        context->inCluster = false;
    }
    return -1;
}

int nestegg_missing_bytes(nestegg* context, uint64_t* missing) {
    if (context == nullptr || missing == nullptr) return -1;
    *missing = 0;
    if (context->readState != NeStatus::End || !context->segmentSized) return 0;
    uint64_t reached = context->position;
    const uint64_t resumeAt = context->position;
    if (context->io.seek(0, NESTEGG_SEEK_END, context->io.userdata) == 0) {
        const int64_t end = context->io.tell(context->io.userdata);
        if (end >= 0 && static_cast<uint64_t>(end) > reached) reached = static_cast<uint64_t>(end);
        NeSeekTo(context, resumeAt);
    }
    if (reached > context->maxOffset) reached = context->maxOffset;
    if (reached < context->segmentEnd) *missing = context->segmentEnd - reached;
    return 0;
}

}  // extern "C"
