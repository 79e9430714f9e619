// Opening and closing a context: the EBML header, the Segment, and its head up to the first
// Cluster; plus the Segment-wide queries.
#include <cstdlib>
#include <cstring>
#include <new>

#include "EbmlIds.h"
#include "EbmlReader.h"
#include "NesteggInternal.h"

namespace {

// Opens a context by reading forward from the stream's current position: the EBML header, the
// Segment header, then the Segment's children up to the first Cluster. Info or Tracks not met by
// then are fetched through the SeekHead's locations, after which the stream goes back to the
// Cluster so that packet reading can start there. A head that ends without a Cluster still opens,
// with readState at End. Opening needs at least one track, and a failed attempt releases the
// context through nestegg_destroy.
struct EbmlHeaderValues {
    uint64_t readVersion = 1;
    uint64_t docTypeReadVersion = 1;
    char* docType = nullptr;  // absent means "matroska"

    EbmlHeaderValues() = default;
    ~EbmlHeaderValues() { std::free(docType); }
    // A copy would free the same docType a second time.
    EbmlHeaderValues(const EbmlHeaderValues&) = delete;
    EbmlHeaderValues& operator=(const EbmlHeaderValues&) = delete;
};

NeStatus ReadEbmlHeaderChild(nestegg* ctx, const NeElement& child, EbmlHeaderValues* values) {
    switch (child.id) {
        case EbmlId::kEbmlReadVersion: return NeReadUint(ctx, child, &values->readVersion);
        case EbmlId::kDocTypeReadVersion: return NeReadUint(ctx, child, &values->docTypeReadVersion);
        case EbmlId::kDocType:
            // A repeated DocType replaces the earlier one; clearing the pointer keeps the
            // destructor from freeing the old string again if the read fails.
            std::free(values->docType);
            values->docType = nullptr;
            return NeReadString(ctx, child, &values->docType);
        default: return NeStatus::Ok;
    }
}

// Only WebM opens: DocType "webm", EBMLReadVersion 1, DocTypeReadVersion 1 or 2.
NeStatus ReadEbmlHeader(nestegg* ctx) {
    NeElement header;
    NeStatus status = NeReadElementHeader(ctx, &header);
    if (status != NeStatus::Ok) return status;
    if (header.id != EbmlId::kEbml || header.unknownSize) return NeStatus::Error;
    EbmlHeaderValues values;
    status = NeForEachChild(ctx, header, [&](const NeElement& e) { return ReadEbmlHeaderChild(ctx, e, &values); });
    if (status != NeStatus::Ok) return status;
    // A missing DocType stands for "matroska" and is therefore refused too.
    bool webm = values.docType != nullptr && std::strcmp(values.docType, "webm") == 0;
    bool readable = values.readVersion == 1 && (values.docTypeReadVersion == 1 || values.docTypeReadVersion == 2);
    return webm && readable ? NeStatus::Ok : NeStatus::Error;
}

NeStatus OpenSegment(nestegg* ctx) {
    for (;;) {
        NeElement element;
        NeStatus status = NeReadElementHeader(ctx, &element);
        if (status != NeStatus::Ok) return status;
        // Void and CRC-32 may stand between the header and the Segment. They need a known size, as
        // there is no other way to find their end.
        if (element.id == EbmlId::kVoid || element.id == EbmlId::kCrc32) {
            status = element.unknownSize ? NeStatus::Error : NeSkipTo(ctx, element.End());
            if (status != NeStatus::Ok) return status;
            continue;
        }
        if (element.id != EbmlId::kSegment) return NeStatus::Error;
        ctx->segmentStart = element.dataStart;
        // A size that would carry the end past 64 bits is treated like an unknown one.
        ctx->segmentSized = !element.unknownSize && element.size <= UINT64_MAX - element.dataStart;
        // The largest value stands in for a missing end, so bounds checks against segmentEnd need
        // no special case.
        ctx->segmentEnd = ctx->segmentSized ? element.End() : UINT64_MAX;
        return NeStatus::Ok;
    }
}

// A malformed SeekHead or Cues is not needed to read the file: what was read of it is kept
// and reading goes on after it.
NeStatus TolerateIndexFault(nestegg* ctx, NeStatus status, const NeElement& element) {
    if (status != NeStatus::Error) return status;
    // The parser may have stopped anywhere inside the element, so the position is set to its end,
    // which WalkHead has already checked against the Segment.
    return NeSeekTo(ctx, element.End());
}

NeStatus ReadHeadElement(nestegg* ctx, const NeElement& element) {
    switch (element.id) {
        // The first Info and the first Tracks count. For a repeat, Ok leaves the content unread
        // and WalkHead skips it.
        case EbmlId::kInfo: return ctx->infoRead ? NeStatus::Ok : NeParseInfo(ctx, element);
        case EbmlId::kTracks: return ctx->tracksRead ? NeStatus::Ok : NeParseTracks(ctx, element);
        case EbmlId::kSeekHead: return TolerateIndexFault(ctx, NeParseSeekHead(ctx, element), element);
        case EbmlId::kCues:
            ctx->cuesLocation.Set(element.start);
            if (ctx->cuesLoaded) return NeStatus::Ok;
            return TolerateIndexFault(ctx, NeParseCues(ctx, element), element);
        default: return NeStatus::Ok;
    }
}

// Reads the Segment's children up to the first Cluster, the end of the Segment or of the data.
// Reading packets starts where this stops.
NeStatus WalkHead(nestegg* ctx, NeElement* cluster, bool* atCluster) {
    *atCluster = false;
    for (;;) {
        if (ctx->segmentSized && ctx->position >= ctx->segmentEnd) {
            ctx->packetsStart = ctx->position;
            ctx->readState = NeStatus::End;
            return NeStatus::Ok;
        }
        NeElement element;
        NeStatus status = NeReadElementHeader(ctx, &element);
        if (status == NeStatus::Error) return status;
        // Updated for each element, so that it holds the Cluster's start when the walk stops at
        // one.
        ctx->packetsStart = element.start;
        if (status == NeStatus::End || element.id == EbmlId::kEbml || element.id == EbmlId::kSegment) {
            ctx->readState = NeStatus::End;
            return NeStatus::Ok;
        }
        // Tested before the size check below because a Cluster may have an unknown size;
        // NeHandleSegmentChild checks its bounds later.
        if (element.id == EbmlId::kCluster) {
            *cluster = element;
            *atCluster = true;
            return NeStatus::Ok;
        }
        if (!NeFitsWithin(element, ctx->segmentEnd)) return NeStatus::Error;
        status = ReadHeadElement(ctx, element);
        // Also passes over whatever the handler left unread, so the next header is read from the
        // right place.
        if (status == NeStatus::Ok) status = NeSkipTo(ctx, element.End());
        if (status == NeStatus::Error) return status;
        // Data that breaks off inside a head element is not a failure here: what was read is kept,
        // and there are simply no packets.
        if (status == NeStatus::End) {
            ctx->packetsStart = element.End();
            ctx->readState = NeStatus::End;
            return NeStatus::Ok;
        }
    }
}

template <class Parse>
NeStatus LoadAt(nestegg* ctx, const NeLocation& location, uint64_t id, Parse parse) {
    NeElement element;
    NeStatus status = NeReadElementAt(ctx, location.offset, id, &element);
    if (status != NeStatus::Ok) return status;
    if (!NeFitsWithin(element, ctx->segmentEnd)) return NeStatus::Error;
    // The reader stands just after the header, where the parse functions expect it.
    return parse(ctx, element);
}

// Info and Tracks that come after the first Cluster, found through the SeekHead.
NeStatus LoadMissingHead(nestegg* ctx) {
    // The result is dropped on purpose of the return below: an unreadable Info does not stop the
    // file from opening, while a failure in Tracks does.
    if (!ctx->infoRead && ctx->infoLocation.known) LoadAt(ctx, ctx->infoLocation, EbmlId::kInfo, NeParseInfo);
    if (!ctx->tracksRead && ctx->tracksLocation.known)
        return LoadAt(ctx, ctx->tracksLocation, EbmlId::kTracks, NeParseTracks);
    // Also reached when Tracks was never found; OpenContext then refuses the file because the
    // table is empty.
    return NeStatus::Ok;
}

NeStatus ReadSegmentHead(nestegg* ctx) {
    NeElement cluster;
    bool atCluster = false;
    NeStatus status = WalkHead(ctx, &cluster, &atCluster);
    if (status != NeStatus::Ok) return status;
    // WalkHead has consumed the Cluster's header, so this is where its first child begins.
    const uint64_t resumeAt = ctx->position;
    status = LoadMissingHead(ctx);
    if (status != NeStatus::Ok || !atCluster) return status;
    // The seek is made only if loading Info or Tracks moved the reader.
    if (ctx->position != resumeAt && NeSeekTo(ctx, resumeAt) != NeStatus::Ok) return NeStatus::Error;
    // A Cluster that does not fit the Segment goes into readState, not into the result: the
    // context opens and the first nestegg_read_packet returns -1.
    ctx->readState = NeHandleSegmentChild(ctx, cluster);
    return NeStatus::Ok;
}

nestegg* OpenContext(nestegg_io io, int64_t maxOffset) {
    // Allocated with malloc and constructed in place, so that running out of memory gives null and
    // no exception; nestegg_destroy undoes both steps.
    void* storage = std::malloc(sizeof(nestegg));
    if (storage == nullptr) return nullptr;
    nestegg* ctx = new (storage) nestegg();
    ctx->io = io;
    // A negative limit keeps the context's initial maxOffset.
    if (maxOffset >= 0) ctx->maxOffset = static_cast<uint64_t>(maxOffset);
    int64_t start = io.tell(io.userdata);
    if (start >= 0) {
        // The stream need not start at 0; offsets count from the stream's own origin.
        ctx->position = static_cast<uint64_t>(start);
        if (ReadEbmlHeader(ctx) == NeStatus::Ok && OpenSegment(ctx) == NeStatus::Ok &&
            ReadSegmentHead(ctx) == NeStatus::Ok && ctx->tracks.Size() > 0)
            return ctx;
    }
    nestegg_destroy(ctx);
    return nullptr;
}

}  // namespace

extern "C" {

int nestegg_init(nestegg** context, nestegg_io io, nestegg_log, int64_t max_offset) {
    if (context == nullptr) return -1;
    *context = nullptr;
    if (io.read == nullptr || io.seek == nullptr || io.tell == nullptr) return -1;
    *context = OpenContext(io, max_offset);
    return *context != nullptr ? 0 : -1;
}

void nestegg_destroy(nestegg* context) {
    if (context == nullptr) return;
    // The tracks' strings are freed by hand first, while the table still exists; the destructor
    // comes next and the storage last.
    NeFreeTracks(context);
    context->~nestegg();
    std::free(context);
}

int nestegg_duration(nestegg* context, uint64_t* duration) {
    if (context == nullptr || duration == nullptr || !context->hasDuration) return -1;
    // Duration is stored in units of the time scale: 5000 at a scale of 1000000 gives 5000000000
    // ns.
    double ns = context->duration * static_cast<double>(context->timecodeScale);
    // The first test is negated because NaN fails each comparison. The upper bound is 2 to the
    // power 64, from which on the cast would be undefined.
    if (!(ns >= 0.0) || ns >= 18446744073709551616.0) return -1;  // NaN, negative, beyond 64 bits
    *duration = static_cast<uint64_t>(ns);
    return 0;
}

int nestegg_tstamp_scale(nestegg* context, uint64_t* scale) {
    if (context == nullptr || scale == nullptr) return -1;
    *scale = context->timecodeScale;
    return 0;
}

}  // extern "C"
