// Reading EBML from the context's stream: exact reads, skips and seeks that keep the
// context's position, element headers, typed element values, and the walk over the children
// of a sized master element. Every function leaves the position at a known place or reports
// End or Error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "NesteggContext.h"

// Reads exactly `length` bytes; End on a short read (the end of the stream or of max_offset).
NeStatus NeRead(nestegg* ctx, void* buffer, size_t length);
// Moves to an absolute offset and checks with tell that the stream really is there.
NeStatus NeSeekTo(nestegg* ctx, uint64_t offset);
// Moves forward to `offset`: short distances by reading, long ones by seeking. A stream that
// cannot get there has ended.
NeStatus NeSkipTo(nestegg* ctx, uint64_t offset);

NeStatus NeReadElementHeader(nestegg* ctx, NeElement* element);
NeStatus NeReadUint(nestegg* ctx, const NeElement& element, uint64_t* value);
// A signed integer: the payload's bytes in two's complement, sign-extended from the first.
NeStatus NeReadInt(nestegg* ctx, const NeElement& element, int64_t* value);
NeStatus NeReadFloat(nestegg* ctx, const NeElement& element, double* value);
// A NUL-terminated copy on malloc (the text ends at the first NUL), at most kMaxStringBytes.
NeStatus NeReadString(nestegg* ctx, const NeElement& element, char** value);
// The payload on malloc, at most `cap` bytes (Error above it).
NeStatus NeReadBinary(nestegg* ctx, const NeElement& element, uint64_t cap, NeBuffer* value);
// A block payload, at most `cap` bytes: carved from the context's chunks when it fits one
// (NeFreeBuffer frees it), otherwise as NeReadBinary.
NeStatus NeReadPayload(nestegg* ctx, const NeElement& element, uint64_t cap, NeBuffer* value);

// Decoding of EBML variable-length integers held in memory (block headers and lacing).
// Length of the integer that starts with this byte, 1 to 8, or 0 when the byte is 0.
int NeVintLength(unsigned char first);
// The value without its length marker; `allOnes` tells the reserved all-ones value apart.
uint64_t NeVintValue(const unsigned char* bytes, int length, bool* allOnes);

// The stated end of a sized child when it lies within `end`; false for an unknown size or one
// that runs past the parent.
bool NeFitsWithin(const NeElement& child, uint64_t end);

// Visits each child of the sized master element `parent`; the visitor may read the child's
// payload or leave it, and the walk then moves to the child's end. Children must fit their
// parent; unknown sizes are an error here.
template <class Visit>
NeStatus NeForEachChild(nestegg* ctx, const NeElement& parent, Visit visit) {
    const uint64_t end = parent.End();
    while (ctx->position < end) {
        NeElement child;
        NeStatus status = NeReadElementHeader(ctx, &child);
        if (status != NeStatus::Ok) return status;
        if (!NeFitsWithin(child, end)) return NeStatus::Error;
        status = visit(child);
        if (status != NeStatus::Ok) return status;
        if (ctx->position > child.End()) return NeStatus::Error;
        status = NeSkipTo(ctx, child.End());
        if (status != NeStatus::Ok) return status;
    }
    return ctx->position == end ? NeStatus::Ok : NeStatus::Error;
}
