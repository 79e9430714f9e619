// Blocks: the block header, the three lacing schemes, BlockGroups with their BlockAdditions,
// and the packet record made from them.
#include <cstddef>
#include <cstdlib>

#include "EbmlIds.h"
#include "EbmlReader.h"
#include "NesteggInternal.h"
#include "NesteggLimits.h"

namespace {

// A buffer that is freed unless it is handed on.
class OwnedBuffer {
public:
    OwnedBuffer() = default;
    ~OwnedBuffer() { NeFreeBuffer(m_buffer); }
    // A copy would free the same bytes a second time.
    OwnedBuffer(const OwnedBuffer&) = delete;
    OwnedBuffer& operator=(const OwnedBuffer&) = delete;

    // Filling the slot overwrites the buffer without freeing it, so it may only be used while
    // Empty() holds.
    NeBuffer* Slot() { return &m_buffer; }
    const NeBuffer& Get() const { return m_buffer; }
    // Tests the pointer, not the size: a payload of zero bytes that was read counts as present.
    bool Empty() const { return m_buffer.data == nullptr; }
    NeBuffer Release() {
        NeBuffer buffer = m_buffer;
        m_buffer = NeBuffer();
        return buffer;
    }

private:
    NeBuffer m_buffer;
};

// BlockAdditions in file order, freed unless handed on.
class AdditionList {
public:
    AdditionList() = default;
    ~AdditionList() { NeFreeAdditions(m_head); }
    // m_tail points at the list's own m_head while the list is empty, so a copied list would
    // append to the original.
    AdditionList(const AdditionList&) = delete;
    AdditionList& operator=(const AdditionList&) = delete;

    bool Full() const { return m_count >= NesteggLimits::kMaxBlockAdditions; }
    // Takes the bytes out of `data` only once the node exists; when false is returned, `data`
    // still owns and frees them.
    bool Append(uint64_t id, OwnedBuffer& data) {
        auto* node = static_cast<NeAddition*>(std::malloc(sizeof(NeAddition)));
        if (node == nullptr) return false;
        *node = NeAddition{id, data.Release(), nullptr};
        *m_tail = node;
        // m_tail holds the address of the last node's next field, so appending needs no walk and
        // no special case for the first node.
        m_tail = &node->next;
        ++m_count;
        return true;
    }
    NeAddition* Release() {
        NeAddition* head = m_head;
        m_head = nullptr;
        m_tail = &m_head;
        m_count = 0;
        return head;
    }

private:
    NeAddition* m_head = nullptr;
    NeAddition** m_tail = &m_head;
    unsigned m_count = 0;
};

// The result of ParseBlock. Frame offsets count from the start of the block payload, header
// included, so they stay valid when the packet takes over that same buffer.
struct ParsedBlock {
    uint64_t trackNumber = 0;
    int16_t relativeTimecode = 0;
    unsigned char flags = 0;
    unsigned int frameCount = 0;
    NeFrame frames[NesteggLimits::kMaxLacedFrames];
};

enum Lacing { kNoLacing = 0, kXiphLacing = 1, kFixedLacing = 2, kEbmlLacing = 3 };

// Reads the sizes of all frames but the last; each check keeps the sum within the block.
bool ReadXiphSizes(const unsigned char* bytes, size_t size, size_t* position, ParsedBlock* block) {
    // A size is the sum of its bytes up to and including the first one below 255: 255, 45 means
    // 300, and an exact 255 is stored as 255, 0. The sum of the sizes is checked against the block
    // later, in PlaceFrames.
    for (unsigned int i = 0; i + 1 < block->frameCount; ++i) {
        uint64_t frame = 0;
        unsigned char byte;
        do {
            if (*position >= size) return false;
            byte = bytes[(*position)++];
            frame += byte;
        } while (byte == 255);
        block->frames[i].size = static_cast<size_t>(frame);
    }
    return true;
}

bool ReadMemoryVint(const unsigned char* bytes, size_t size, size_t* position, uint64_t* value, int* length) {
    if (*position >= size) return false;
    *length = NeVintLength(bytes[*position]);
    // The test above ensures *position < size, so the subtraction cannot wrap.
    if (*length == 0 || static_cast<size_t>(*length) > size - *position) return false;
    bool allOnes = false;
    *value = NeVintValue(bytes + *position, *length, &allOnes);
    *position += static_cast<size_t>(*length);
    // The all-ones value is reserved for an unknown size, which neither a track number nor a frame
    // size can use.
    return !allOnes;
}

// The first size as an unsigned integer, each further one as a signed difference to the last.
bool ReadEbmlSizes(const unsigned char* bytes, size_t size, size_t* position, ParsedBlock* block) {
    int64_t previous = 0;
    for (unsigned int i = 0; i + 1 < block->frameCount; ++i) {
        uint64_t raw = 0;
        int length = 0;
        if (!ReadMemoryVint(bytes, size, position, &raw, &length)) return false;
        int64_t frame;
        if (i == 0) {
            if (raw > size) return false;
            frame = static_cast<int64_t>(raw);
        } else {
            // The bias maps the unsigned value to a range around zero. One byte gives 2^6 - 1 =
            // 63, so raw 62 after a frame of 500 bytes means 500 - 1 = 499; two bytes give a bias
            // of 8191.
            int64_t bias = (int64_t{1} << (7 * length - 1)) - 1;
            frame = previous + (static_cast<int64_t>(raw) - bias);
        }
        // Keeping each size between 0 and the block size also keeps the next addition to
        // `previous` far from overflow.
        if (frame < 0 || static_cast<uint64_t>(frame) > size) return false;
        block->frames[i].size = static_cast<size_t>(frame);
        previous = frame;
    }
    return true;
}

// Lays the frames out after the lacing header; the last frame takes what the others leave.
bool PlaceFrames(size_t size, size_t position, int lacing, ParsedBlock* block) {
    // `position` is just past the lacing header and at most `size`. Without lacing, frameCount is
    // 1 and the sum below is 0, so the single frame takes everything that remains.
    size_t remaining = size - position;
    if (lacing == kFixedLacing) {
        // Fixed lacing stores no sizes, so the frames must divide the rest evenly: 900 bytes in 3
        // frames give 300 each, while 901 are refused.
        if (remaining % block->frameCount != 0) return false;
        for (unsigned int i = 0; i < block->frameCount; ++i) block->frames[i].size = remaining / block->frameCount;
    } else {
        uint64_t laced = 0;
        for (unsigned int i = 0; i + 1 < block->frameCount; ++i) laced += block->frames[i].size;
        if (laced > remaining) return false;
        block->frames[block->frameCount - 1].size = remaining - static_cast<size_t>(laced);
    }
    for (unsigned int i = 0; i < block->frameCount; ++i) {
        if (block->frames[i].size > NesteggLimits::kMaxFrameBytes) return false;
        block->frames[i].offset = position;
        position += block->frames[i].size;
    }
    return true;
}

bool ParseBlock(const NeBuffer& payload, ParsedBlock* block) {
    const unsigned char* bytes = payload.data;
    const size_t size = payload.size;
    size_t position = 0;
    int length = 0;
    // After the track number there must be three more bytes: two for the timecode and one for the
    // flags.
    if (!ReadMemoryVint(bytes, size, &position, &block->trackNumber, &length) || size - position < 3) return false;
    // The offset is big-endian and signed: 0xFF 0xEC becomes -20, a block 20 units before its
    // Cluster's timecode.
    block->relativeTimecode = static_cast<int16_t>((bytes[position] << 8) | bytes[position + 1]);
    block->flags = bytes[position + 2];
    position += 3;
    const int lacing = (block->flags >> 1) & 3;
    block->frameCount = 1;
    if (lacing != kNoLacing) {
        if (position >= size) return false;
        // The byte holds the count less one, giving 1 to 256 frames, so the frames array must have
        // at least 256 entries.
        block->frameCount = bytes[position++] + 1u;
    }
    if (lacing == kXiphLacing && !ReadXiphSizes(bytes, size, &position, block)) return false;
    if (lacing == kEbmlLacing && !ReadEbmlSizes(bytes, size, &position, block)) return false;
    return PlaceFrames(size, position, lacing, block);
}

// The block's time in ns: the Cluster's timecode plus the block's offset, times the scale.
NeStatus BlockTimestamp(const nestegg* ctx, int16_t relative, uint64_t* timestamp) {
    if (!ctx->hasClusterTimecode) return NeStatus::Error;
    uint64_t timecode = ctx->clusterTimecode;
    if (relative < 0) {
        // Widened to 64 bits before negation, so that -32768 has a positive counterpart.
        auto back = static_cast<uint64_t>(-int64_t{relative});
        if (timecode < back) return NeStatus::Error;
        timecode -= back;
    } else {
        if (timecode > UINT64_MAX - static_cast<uint64_t>(relative)) return NeStatus::Error;
        timecode += static_cast<uint64_t>(relative);
    }
    // Checked by division so that the product cannot wrap; timecodeScale must not be 0. With
    // Cluster timecode 1000, offset -20 and scale 1000000, the result is 980000000 ns.
    if (timecode > UINT64_MAX / ctx->timecodeScale) return NeStatus::Error;
    *timestamp = timecode * ctx->timecodeScale;
    return NeStatus::Ok;
}

// What a BlockGroup states beside its Block.
struct GroupExtras {
    AdditionList additions;
    bool hasDiscardPadding = false;
    int64_t discardPadding = 0;
    bool hasDuration = false;
    uint64_t duration = 0;  // in TimecodeScale units, as stored
};

// Makes the packet for a block payload; Ok with no packet for a track the file did not declare.
NeStatus MakePacket(nestegg* ctx, OwnedBuffer& payload, GroupExtras& extras, nestegg_packet** packet) {
    ParsedBlock block;
    if (!ParseBlock(payload.Get(), &block)) return NeStatus::Error;
    unsigned int track = 0;
    // Looked up before the timestamp is worked out, so a block of an undeclared track is passed
    // over even if its time would be an error. The caller's OwnedBuffer then frees the payload.
    if (!NeTrackIndexOfNumber(ctx, block.trackNumber, &track)) return NeStatus::Ok;
    uint64_t timestamp = 0;
    NeStatus status = BlockTimestamp(ctx, block.relativeTimecode, &timestamp);
    if (status != NeStatus::Ok) return status;
    // The packet ends in its frame array, so one allocation covers the fixed fields and just the
    // frames present.
    size_t bytes = offsetof(nestegg_packet, frames) + sizeof(NeFrame) * block.frameCount;
    auto* made = static_cast<nestegg_packet*>(std::malloc(bytes));
    if (made == nullptr) return NeStatus::Error;
    // malloc runs no member initialisers, so each field has to be assigned before the packet is
    // handed out.
    made->track = track;
    made->timestamp = timestamp;
    made->frameCount = block.frameCount;
    for (unsigned int i = 0; i < block.frameCount; ++i) made->frames[i] = block.frames[i];
    // From here on nothing can fail. Releasing the buffers any earlier would leak them on an error
    // return.
    made->data = payload.Release();
    made->additions = extras.additions.Release();
    made->hasDiscardPadding = extras.hasDiscardPadding;
    made->discardPadding = extras.discardPadding;
    // A duration that does not fit 64 bits of nanoseconds counts as absent.
    made->hasDuration = extras.hasDuration && extras.duration <= UINT64_MAX / ctx->timecodeScale;
    made->duration = made->hasDuration ? extras.duration * ctx->timecodeScale : 0;
    *packet = made;
    return NeStatus::Ok;
}

NeStatus ReadBlockMore(nestegg* ctx, const NeElement& more, AdditionList* additions) {
    uint64_t id = 1;  // the default BlockAddID
    OwnedBuffer data;
    NeStatus status = NeForEachChild(ctx, more, [&](const NeElement& child) {
        if (child.id == EbmlId::kBlockAddId) return NeReadUint(ctx, child, &id);
        if (child.id == EbmlId::kBlockAdditional && data.Empty())
            return NeReadBinary(ctx, child, NesteggLimits::kMaxBinaryBytes, data.Slot());
        return NeStatus::Ok;
    });
    // The node is added after the walk, so BlockAddID may come before or after the data. A
    // BlockMore without data adds nothing and is no error.
    if (status != NeStatus::Ok || data.Empty()) return status;
    return additions->Append(id, data) ? NeStatus::Ok : NeStatus::Error;
}

NeStatus ReadBlockAdditions(nestegg* ctx, const NeElement& element, AdditionList* additions) {
    return NeForEachChild(ctx, element, [&](const NeElement& child) {
        // Once the list is full, further BlockMore elements are skipped by the walk and the block
        // itself is still delivered.
        if (child.id != EbmlId::kBlockMore || additions->Full()) return NeStatus::Ok;
        return ReadBlockMore(ctx, child, additions);
    });
}

}  // namespace

void NeFreeAdditions(NeAddition* additions) {
    while (additions != nullptr) {
        // The link is saved before its node is freed. Plain free suits the data because
        // NeReadBinary puts it on malloc; data carved from chunks would need NeFreeBuffer.
        NeAddition* next = additions->next;
        std::free(additions->data.data);
        std::free(additions);
        additions = next;
    }
}

NeStatus NeReadSimpleBlock(nestegg* ctx, const NeElement& element, nestegg_packet** packet) {
    OwnedBuffer payload;
    // If MakePacket makes no packet, *packet is left as it was, so the caller has to set it to
    // null beforehand to tell the cases apart.
    NeStatus status = NeReadPayload(ctx, element, NesteggLimits::kMaxBlockBytes, payload.Slot());
    if (status != NeStatus::Ok) return status;
    GroupExtras none;
    return MakePacket(ctx, payload, none, packet);
}

NeStatus NeReadBlockGroup(nestegg* ctx, const NeElement& element, nestegg_packet** packet) {
    OwnedBuffer payload;
    GroupExtras extras;
    NeStatus status = NeForEachChild(ctx, element, [&](const NeElement& child) {
        // The first Block wins and later ones are skipped unread, whereas a repeated duration or
        // discard padding replaces the earlier value.
        if (child.id == EbmlId::kBlock && payload.Empty())
            return NeReadPayload(ctx, child, NesteggLimits::kMaxBlockBytes, payload.Slot());
        if (child.id == EbmlId::kBlockAdditions) return ReadBlockAdditions(ctx, child, &extras.additions);
        if (child.id == EbmlId::kBlockDuration) {
            extras.hasDuration = true;
            return NeReadUint(ctx, child, &extras.duration);
        }
        if (child.id == EbmlId::kDiscardPadding) {
            extras.hasDiscardPadding = true;
            return NeReadInt(ctx, child, &extras.discardPadding);
        }
        return NeStatus::Ok;
    });
    // The packet is made after all children have been visited, because the extras may follow the
    // Block. A group without a Block gives Ok and no packet.
    if (status != NeStatus::Ok || payload.Empty()) return status;
    return MakePacket(ctx, payload, extras, packet);
}
