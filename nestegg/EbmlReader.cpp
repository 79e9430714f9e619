/*
 * Turns the caller's read, seek and tell callbacks into bounded reads of EBML elements. Here only
 * NeRead and NeSeekTo change ctx->position, each after its callbacks have succeeded, and the other
 * functions reach the stream through them. A caller first reads an element header, which leaves
 * the stream at the payload, and then calls one typed reader, which takes element.size bytes from
 * wherever the stream stands. Output values are set only once the whole payload has been read, so
 * after End or Error there is no buffer for the caller to free.
 */
#include "EbmlReader.h"

#include <cstdlib>
#include <cstring>

#include "NesteggLimits.h"

namespace {

// The first byte is read alone because it tells how many follow: 0x42 is 0100 0010, so the length
// is 2 and one more byte is read. `bytes` must have room for maxLength bytes.
NeStatus ReadVint(nestegg* ctx, int maxLength, unsigned char* bytes, int* length) {
    NeStatus status = NeRead(ctx, bytes, 1);
    if (status != NeStatus::Ok) return status;
    *length = NeVintLength(bytes[0]);
    if (*length == 0 || *length > maxLength) return NeStatus::Error;
    return NeRead(ctx, bytes + 1, static_cast<size_t>(*length - 1));
}

// Reads `size` bytes into one malloc'd block that grows as the data arrives, so that a size
// stated by a truncated or hostile file costs at most about twice the bytes actually read.
NeStatus ReadGrowing(nestegg* ctx, uint64_t size, NeBuffer* out) {
    size_t capacity = size < NesteggLimits::kFirstReadPiece ? static_cast<size_t>(size) : NesteggLimits::kFirstReadPiece;
    // An empty payload still gets one byte, since malloc(0) may return null. That would look like
    // a failure here, and callers also take a null pointer to mean that no payload was read.
    auto* data = static_cast<unsigned char*>(std::malloc(capacity == 0 ? 1 : capacity));
    if (data == nullptr) return NeStatus::Error;
    size_t filled = 0;
    // Capacity grows only after the block has been filled from the stream. With a first piece of P
    // bytes, a size of 5P goes through capacities P, 2P, 4P and 5P.
    while (filled < size) {
        if (filled == capacity) {
            uint64_t wanted = uint64_t{capacity} * 2;
            capacity = static_cast<size_t>(wanted < size ? wanted : size);
            void* grown = std::realloc(data, capacity);
            if (grown == nullptr) {
                std::free(data);
                return NeStatus::Error;
            }
            data = static_cast<unsigned char*>(grown);
        }
        NeStatus status = NeRead(ctx, data + filled, capacity - filled);
        if (status != NeStatus::Ok) {
            std::free(data);
            return status;
        }
        filled = capacity;
    }
    out->data = data;
    out->size = filled;
    return NeStatus::Ok;
}

}  // namespace

NeStatus NeRead(nestegg* ctx, void* buffer, size_t length) {
    if (length == 0) return NeStatus::Ok;
    // Comparing by subtraction avoids overflow in position + length, and the first test keeps the
    // subtraction from wrapping. With maxOffset 100 and position 90, a read of 10 bytes goes ahead
    // and one of 11 is End before the callback is called.
    if (length > ctx->maxOffset || ctx->position > ctx->maxOffset - length) return NeStatus::End;
    int result = ctx->io.read(buffer, length, ctx->io.userdata);
    if (result < 0) return NeStatus::Error;
    if (result == 0) return NeStatus::End;
    ctx->position += length;
    return NeStatus::Ok;
}

NeStatus NeSeekTo(nestegg* ctx, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return NeStatus::Error;
    auto target = static_cast<int64_t>(offset);
    if (ctx->io.seek(target, NESTEGG_SEEK_SET, ctx->io.userdata) != 0) return NeStatus::Error;
    if (ctx->io.tell(ctx->io.userdata) != target) return NeStatus::Error;
    ctx->position = offset;
    return NeStatus::Ok;
}

NeStatus NeSkipTo(nestegg* ctx, uint64_t offset) {
    if (offset < ctx->position) return NeStatus::Error;
    uint64_t distance = offset - ctx->position;
    if (distance == 0) return NeStatus::Ok;
    // scratch is declared with this same constant, so the largest short skip just fills it.
    if (distance <= NesteggLimits::kSkipByReadBytes) return NeRead(ctx, ctx->scratch, static_cast<size_t>(distance));
    if (offset > ctx->maxOffset) return NeStatus::End;
    return NeSeekTo(ctx, offset) == NeStatus::Ok ? NeStatus::Ok : NeStatus::End;
}

int NeVintLength(unsigned char first) {
    for (int length = 1; length <= 8; ++length)
        if (first & (0x80u >> (length - 1))) return length;
    return 0;
}

uint64_t NeVintValue(const unsigned char* bytes, int length, bool* allOnes) {
    // The mask drops the marker and the zero bits before it. For 0x41 0x2C with length 2, 0x41 &
    // 0x3F is 1, and (1 << 8) | 0x2C is 300; all ones would be 16383.
    uint64_t value = bytes[0] & (0xFFu >> length);
    for (int i = 1; i < length; ++i) value = (value << 8) | bytes[i];
    uint64_t ones = (uint64_t{1} << (7 * length)) - 1;
    if (allOnes != nullptr) *allOnes = value == ones;
    return value;
}

NeStatus NeReadElementHeader(nestegg* ctx, NeElement* element) {
    element->start = ctx->position;
    unsigned char bytes[8];
    int length = 0;
    NeStatus status = ReadVint(ctx, NesteggLimits::kMaxIdLength, bytes, &length);
    if (status != NeStatus::Ok) return status;
    element->id = bytes[0];
    for (int i = 1; i < length; ++i) element->id = (element->id << 8) | bytes[i];
    status = ReadVint(ctx, NesteggLimits::kMaxSizeLength, bytes, &length);
    if (status != NeStatus::Ok) return status;
    element->size = NeVintValue(bytes, length, &element->unknownSize);
    element->dataStart = ctx->position;
    return NeStatus::Ok;
}

bool NeFitsWithin(const NeElement& child, uint64_t end) {
    // dataStart is compared first so that end - dataStart cannot wrap.
    return !child.unknownSize && child.dataStart <= end && child.size <= end - child.dataStart;
}

NeStatus NeReadUint(nestegg* ctx, const NeElement& element, uint64_t* value) {
    // An empty element passes and yields 0, as the loop below then adds no bytes.
    if (element.size > 8) return NeStatus::Error;
    unsigned char bytes[8];
    NeStatus status = NeRead(ctx, bytes, static_cast<size_t>(element.size));
    if (status != NeStatus::Ok) return status;
    uint64_t result = 0;
    for (uint64_t i = 0; i < element.size; ++i) result = (result << 8) | bytes[i];
    *value = result;
    return NeStatus::Ok;
}

NeStatus NeReadInt(nestegg* ctx, const NeElement& element, int64_t* value) {
    uint64_t bits = 0;
    NeStatus status = NeReadUint(ctx, element, &bits);
    if (status != NeStatus::Ok) return status;
    const unsigned width = static_cast<unsigned>(element.size) * 8;
    // For the single byte 0xFE, width is 8 and the top bit is set, so the upper 56 bits are filled
    // and the result is -2. Widths 0 and 64 are kept out because they would lead to shifts by an
    // invalid count.
    if (width > 0 && width < 64 && (bits >> (width - 1)) != 0) bits |= ~uint64_t{0} << width;
    *value = static_cast<int64_t>(bits);
    return NeStatus::Ok;
}

NeStatus NeReadFloat(nestegg* ctx, const NeElement& element, double* value) {
    if (element.size == 0) {
        *value = 0.0;
        return NeStatus::Ok;
    }
    if (element.size != 4 && element.size != 8) return NeStatus::Error;
    uint64_t bits = 0;
    // NeReadUint assembles the bytes by value, most significant first, so the memcpy below works
    // whatever the byte order of the host.
    NeStatus status = NeReadUint(ctx, element, &bits);
    if (status != NeStatus::Ok) return status;
    if (element.size == 4) {
        auto narrow = static_cast<uint32_t>(bits);
        float single;
        std::memcpy(&single, &narrow, sizeof single);
        *value = single;
    } else {
        std::memcpy(value, &bits, sizeof *value);
    }
    return NeStatus::Ok;
}

NeStatus NeReadString(nestegg* ctx, const NeElement& element, char** value) {
    if (element.size > NesteggLimits::kMaxStringBytes) return NeStatus::Error;
    auto size = static_cast<size_t>(element.size);
    auto* text = static_cast<char*>(std::malloc(size + 1));
    if (text == nullptr) return NeStatus::Error;
    NeStatus status = NeRead(ctx, text, size);
    if (status != NeStatus::Ok) {
        std::free(text);
        return status;
    }
    text[size] = '\0';
    *value = text;
    return NeStatus::Ok;
}

NeStatus NeReadBinary(nestegg* ctx, const NeElement& element, uint64_t cap, NeBuffer* value) {
    if (element.size > cap) return NeStatus::Error;
    return ReadGrowing(ctx, element.size, value);
}

// Without a chunk (none could be had) the payload gets a block of its own.
NeStatus NeReadPayload(nestegg* ctx, const NeElement& element, uint64_t cap, NeBuffer* value) {
    if (element.size > cap) return NeStatus::Error;
    if (element.size > NePayloadChunks::kMaxPayloadBytes) return ReadGrowing(ctx, element.size, value);
    const auto size = static_cast<size_t>(element.size);
    unsigned char* data = ctx->payloads.Allocate(size);
    if (data == nullptr) return ReadGrowing(ctx, element.size, value);
    const NeStatus status = NeRead(ctx, data, size);
    if (status != NeStatus::Ok) {
        // Memory from Allocate must go back through NePayloadChunks::Free, not std::free; the
        // `true` set on success records this for NeFreeBuffer.
        NePayloadChunks::Free(data);
        return status;
    }
    *value = NeBuffer{data, size, true};
    return NeStatus::Ok;
}
