// Pulling packets: the walk through Clusters of known or unknown size, one element per step.
#include "EbmlIds.h"
#include "EbmlReader.h"
#include "NesteggInternal.h"

namespace {

// Steps without a packet before nestegg_read_packet returns to its caller, so that a file of
// nothing but skippable elements still lets the caller look up between calls.
constexpr int kStepsPerCall = 64;

NeStatus HandleClusterChild(nestegg* ctx, const NeElement& element, nestegg_packet** packet) {
    const uint64_t bound = ctx->clusterSized ? ctx->clusterEnd : ctx->segmentEnd;
    if (!NeFitsWithin(element, bound)) return NeStatus::Error;
    NeStatus status = NeStatus::Ok;
    switch (element.id) {
        case EbmlId::kTimecode:
            status = NeReadUint(ctx, element, &ctx->clusterTimecode);
            ctx->hasClusterTimecode = status == NeStatus::Ok;
            break;
        case EbmlId::kSimpleBlock: status = NeReadSimpleBlock(ctx, element, packet); break;
        case EbmlId::kBlockGroup: status = NeReadBlockGroup(ctx, element, packet); break;
        default: break;
    }
    if (status != NeStatus::Ok) return status;
    return NeSkipTo(ctx, element.End());
}

// One element: inside a Cluster its child; a top-level element ends a Cluster of unknown size.
NeStatus ReadStep(nestegg* ctx, nestegg_packet** packet) {
    if (ctx->inCluster && ctx->clusterSized && ctx->position >= ctx->clusterEnd) ctx->inCluster = false;
    if (!ctx->inCluster && ctx->segmentSized && ctx->position >= ctx->segmentEnd) return NeStatus::End;
    NeElement element;
    NeStatus status = NeReadElementHeader(ctx, &element);
    if (status != NeStatus::Ok) return status;
    if (ctx->inCluster && (ctx->clusterSized || !EbmlId::IsTopLevel(element.id)))
        return HandleClusterChild(ctx, element, packet);
    ctx->inCluster = false;
    return NeHandleSegmentChild(ctx, element);
}

}  // namespace

NeStatus NeHandleSegmentChild(nestegg* ctx, const NeElement& element) {
    if (element.id == EbmlId::kEbml || element.id == EbmlId::kSegment) return NeStatus::End;  // a next stream
    if (element.id == EbmlId::kCluster) {
        if (!element.unknownSize && !NeFitsWithin(element, ctx->segmentEnd)) return NeStatus::Error;
        ctx->inCluster = true;
        ctx->clusterSized = !element.unknownSize;
        ctx->clusterEnd = element.End();
        ctx->hasClusterTimecode = false;
        return NeStatus::Ok;
    }
    if (!NeFitsWithin(element, ctx->segmentEnd)) return NeStatus::Error;
    if (element.id == EbmlId::kCues) ctx->cuesLocation.Set(element.start);
    return NeSkipTo(ctx, element.End());
}

extern "C" int nestegg_read_packet(nestegg* context, nestegg_packet** packet) {
    if (context == nullptr || packet == nullptr) return -1;
    *packet = nullptr;
    for (int step = 0; step < kStepsPerCall && context->readState == NeStatus::Ok; ++step) {
        const uint64_t stepStart = context->position;
        NeStatus status = ReadStep(context, packet);
        if (status == NeStatus::Error) context->damageAt = stepStart;
        if (status != NeStatus::Ok) context->readState = status;
        if (*packet != nullptr) return 1;
    }
    if (context->readState == NeStatus::End) return 0;
    if (context->readState == NeStatus::Error) return -1;
    return 1;
}
