// libFuzzer's custom mutator for the whole-pipeline target: most mutations change one EBML
// element of the file (its size, its ID, its value, a block's header and lacing, codec private
// data, or the element as a whole: removed, repeated, copied elsewhere), keeping the sizes of
// the elements around it right where they still fit, so that runs get past the headers into the
// clusters; the rest change the play part of the input (PipelineInput.h) or plain bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "EbmlIds.h"
#include "PipelineInput.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

using Bytes = std::vector<uint8_t>;
using Random = std::minstd_rand;

// IDs the reader does not look at but muxers write, and the ones it does (EbmlIds.h).
constexpr uint64_t kEbmlVersion = 0x4286, kEbmlMaxIdLength = 0x42F2, kEbmlMaxSizeLength = 0x42F3,
                   kDocTypeVersion = 0x4287, kReferenceBlock = 0xFB, kFlagLacing = 0x9C, kContentEncodings = 0x6D80,
                   kContentEncoding = 0x6240, kContentCompression = 0x5034, kContentCompAlgo = 0x4254,
                   kContentCompSettings = 0x4255, kContentEncryption = 0x5035, kCodecName = 0x258688,
                   kOutputSamplingFrequency = 0x78B5, kTrackUid = 0x73C5, kBitsPerChannel = 0x55B2,
                   kTransferCharacteristics = 0x55BA, kPrimaries = 0x55BB, kCueRelativePosition = 0xF0,
                   kCueBlockNumber = 0x5378, kPrevSize = 0xAB, kPosition = 0xA7;

constexpr uint64_t kMasters[] = {
    EbmlId::kEbml,       EbmlId::kSegment,       EbmlId::kSeekHead,   EbmlId::kSeek,      EbmlId::kInfo,
    EbmlId::kTracks,     EbmlId::kTrackEntry,    EbmlId::kVideo,      EbmlId::kColour,    EbmlId::kAudio,
    EbmlId::kCluster,    EbmlId::kBlockGroup,    EbmlId::kBlockAdditions, EbmlId::kBlockMore, EbmlId::kCues,
    EbmlId::kCuePoint,   EbmlId::kCueTrackPositions, kContentEncodings, kContentEncoding, kContentCompression,
    kContentEncryption,
};
constexpr uint64_t kUints[] = {
    kEbmlVersion, EbmlId::kEbmlReadVersion, kEbmlMaxIdLength, kEbmlMaxSizeLength, kDocTypeVersion,
    EbmlId::kDocTypeReadVersion, EbmlId::kSeekPosition, EbmlId::kTimecodeScale, EbmlId::kTrackNumber,
    EbmlId::kTrackType, EbmlId::kCodecDelay, EbmlId::kSeekPreRoll, EbmlId::kFlagDefault, EbmlId::kFlagForced,
    EbmlId::kDefaultDuration, EbmlId::kPixelWidth, EbmlId::kPixelHeight, EbmlId::kPixelCropBottom,
    EbmlId::kPixelCropTop, EbmlId::kPixelCropLeft, EbmlId::kPixelCropRight, EbmlId::kDisplayWidth,
    EbmlId::kDisplayHeight, EbmlId::kStereoMode, EbmlId::kAlphaMode, EbmlId::kMatrixCoefficients, EbmlId::kRange,
    EbmlId::kChannels, EbmlId::kBitDepth, EbmlId::kTimecode, EbmlId::kBlockDuration, EbmlId::kDiscardPadding,
    EbmlId::kBlockAddId, EbmlId::kCueTime, EbmlId::kCueTrack, EbmlId::kCueClusterPosition, kReferenceBlock,
    kFlagLacing, kContentCompAlgo, kTrackUid, kBitsPerChannel, kTransferCharacteristics, kPrimaries,
    kCueRelativePosition, kCueBlockNumber, kPrevSize, kPosition,
};
constexpr uint64_t kFloats[] = {EbmlId::kDuration, EbmlId::kSamplingFrequency, kOutputSamplingFrequency};
constexpr uint64_t kStrings[] = {EbmlId::kDocType, EbmlId::kCodecId, EbmlId::kLanguage, EbmlId::kLanguageBcp47,
                                 EbmlId::kName, kCodecName};
constexpr uint64_t kBinaries[] = {EbmlId::kCodecPrivate, EbmlId::kBlockAdditional, EbmlId::kSeekId,
                                  kContentCompSettings, EbmlId::kVoid, EbmlId::kCrc32};
constexpr const char* kStringValues[] = {
    "webm", "matroska", "V_VP8", "V_VP9", "V_AV1", "A_VORBIS", "A_OPUS", "S_TEXT/UTF8", "S_TEXT/WEBVTT",
    "D_WEBVTT/SUBTITLES", "D_WEBVTT/CAPTIONS", "D_WEBVTT/METADATA", "eng", "ger", "und", "", "V_MPEG4/ISO/AVC",
};

template <size_t N>
bool OneOf(const uint64_t (&ids)[N], uint64_t id) {
    return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

template <class T, size_t N>
const T& Pick(const T (&values)[N], Random& random) {
    return values[random() % N];
}

// --- EBML numbers ---

int VintLength(uint8_t first) {
    for (int length = 1; length <= 8; ++length)
        if (first & (0x80 >> (length - 1))) return length;
    return 0;
}

// The bytes of `value` as a size field of `length` bytes (with its marker bit); false when it
// does not fit (all ones is "unknown", never a value).
bool EncodeSize(uint64_t value, int length, uint8_t* out) {
    const int bits = 7 * length;
    if (value >= (uint64_t{1} << bits) - 1) return false;
    for (int i = length - 1; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value & 0xFF);
        value >>= 8;
    }
    out[0] |= static_cast<uint8_t>(0x80 >> (length - 1));
    return true;
}

Bytes EncodeId(uint64_t id) {
    Bytes bytes;
    for (int shift = 24; shift >= 0; shift -= 8)
        if ((id >> shift) != 0 || !bytes.empty()) bytes.push_back(static_cast<uint8_t>(id >> shift));
    return bytes;
}

// --- the element tree ---

struct Element {
    uint64_t id;
    size_t start;    // of the ID
    size_t sizeAt;   // of the size field
    int sizeLength;
    size_t payload;  // start of the payload
    size_t end;      // end of the payload, within the parent
    bool unknownSize;
    int parent;      // index, -1 at the top
};

constexpr size_t kMaxElements = 50000;

// Reads the elements in [from, to) into `out`, children after their parent; returns where it
// stopped. Inside a Cluster of unknown size, an element that belongs to the Segment ends it.
size_t Walk(const Bytes& file, size_t from, size_t to, int parent, int depth, std::vector<Element>& out) {
    const bool endsAtTopLevel = parent >= 0 && out[static_cast<size_t>(parent)].unknownSize &&
                                out[static_cast<size_t>(parent)].id == EbmlId::kCluster;
    size_t at = from;
    while (at < to && out.size() < kMaxElements) {
        const int idLength = VintLength(file[at]);
        if (idLength == 0 || idLength > 4 || at + static_cast<size_t>(idLength) >= to) return at;
        uint64_t id = 0;
        for (int i = 0; i < idLength; ++i) id = id << 8 | file[at + static_cast<size_t>(i)];
        if (endsAtTopLevel && EbmlId::IsTopLevel(id)) return at;
        const size_t sizeAt = at + static_cast<size_t>(idLength);
        const int sizeLength = VintLength(file[sizeAt]);
        if (sizeLength == 0 || sizeAt + static_cast<size_t>(sizeLength) > to) return at;
        uint64_t size = file[sizeAt] & (0xFFu >> sizeLength);
        bool allOnes = size == (0xFFu >> sizeLength);
        for (int i = 1; i < sizeLength; ++i) {
            size = size << 8 | file[sizeAt + static_cast<size_t>(i)];
            allOnes = allOnes && file[sizeAt + static_cast<size_t>(i)] == 0xFF;
        }
        const size_t payload = sizeAt + static_cast<size_t>(sizeLength);
        const bool master = OneOf(kMasters, id) && depth < 16;
        size_t end = (allOnes && master) || size > to - payload ? to : payload + static_cast<size_t>(size);
        const int index = static_cast<int>(out.size());
        out.push_back(Element{id, at, sizeAt, sizeLength, payload, end, allOnes && master, parent});
        if (master) {
            const size_t stopped = Walk(file, payload, end, index, depth + 1, out);
            if (allOnes) end = std::max(stopped, payload);
            out[static_cast<size_t>(index)].end = end;
        }
        if (end == at) return at;
        at = end;
    }
    return at;
}

std::vector<Element> ElementsOf(const Bytes& file) {
    std::vector<Element> elements;
    (void)Walk(file, 0, file.size(), -1, 0, elements);
    return elements;
}

// After `delta` bytes were inserted (or removed) inside element `index`'s payload: that element
// and each one around it take the new size where their size field still holds it.
void FixSizes(Bytes& file, const std::vector<Element>& elements, int index, int64_t delta) {
    for (int i = index; i >= 0; i = elements[static_cast<size_t>(i)].parent) {
        const Element& element = elements[static_cast<size_t>(i)];
        if (element.unknownSize) continue;
        const int64_t size = static_cast<int64_t>(element.end - element.payload) + delta;
        if (size >= 0) EncodeSize(static_cast<uint64_t>(size), element.sizeLength, &file[element.sizeAt]);
    }
}

// Replaces [from, to) of `file` with `bytes`, inside element `parent` (-1: none).
void Splice(Bytes& file, const std::vector<Element>& elements, int parent, size_t from, size_t to, const Bytes& bytes) {
    file.erase(file.begin() + static_cast<std::ptrdiff_t>(from), file.begin() + static_cast<std::ptrdiff_t>(to));
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin(), bytes.end());
    if (parent >= 0) FixSizes(file, elements, parent, static_cast<int64_t>(bytes.size()) - static_cast<int64_t>(to - from));
}

void SplicePayload(Bytes& file, const std::vector<Element>& elements, int index, const Bytes& payload) {
    const Element& element = elements[static_cast<size_t>(index)];
    const int64_t delta = static_cast<int64_t>(payload.size()) - static_cast<int64_t>(element.end - element.payload);
    file.erase(file.begin() + static_cast<std::ptrdiff_t>(element.payload),
               file.begin() + static_cast<std::ptrdiff_t>(element.end));
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(element.payload), payload.begin(), payload.end());
    FixSizes(file, elements, index, delta);
}

// --- values ---

uint64_t InterestingNumber(Random& random, uint64_t current) {
    switch (random() % 10) {
        case 0: return 0;
        case 1: return 1;
        case 2: return current + 1 + random() % 4;
        case 3: return current > 0 ? current - 1 - random() % std::min<uint64_t>(current, 4) : 0;
        case 4: return current * 2;
        case 5: return current / 2;
        case 6: return uint64_t{1} << (random() % 64);
        case 7: return (uint64_t{1} << (random() % 64)) - 1;
        case 8: return UINT64_MAX - random() % 4;
        default: return static_cast<uint64_t>(random()) << 32 | random();
    }
}

Bytes BigEndian(uint64_t value, size_t length) {
    Bytes bytes(length);
    for (size_t i = length; i-- > 0;) {
        bytes[i] = static_cast<uint8_t>(value & 0xFF);
        value >>= 8;
    }
    return bytes;
}

Bytes NewUint(const Bytes& file, const Element& element, Random& random) {
    uint64_t current = 0;
    for (size_t i = element.payload; i < element.end && i < element.payload + 8; ++i) current = current << 8 | file[i];
    const uint64_t value = InterestingNumber(random, current);
    size_t length = element.end - element.payload;
    if (length == 0 || length > 8 || random() % 4 == 0) length = 1 + random() % 8;
    return BigEndian(value, length);
}

Bytes NewFloat(Random& random) {
    const double values[] = {0.0, -1.0, 1e300, -1e300, 1e-300, 48000.0, 44100.0,
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(), 4294967296.0, 2e9, 1000.0};
    uint64_t bits;
    const double value = Pick(values, random);
    if (random() % 3 == 0) {
        const float single = static_cast<float>(value);
        uint32_t singleBits;
        std::memcpy(&singleBits, &single, sizeof single);
        return BigEndian(singleBits, 4);
    }
    std::memcpy(&bits, &value, sizeof value);
    return BigEndian(bits, 8);
}

Bytes NewString(Random& random) {
    const char* text = Pick(kStringValues, random);
    return Bytes(text, text + std::strlen(text));
}

// The payload with libFuzzer's own byte mutations, growing by at most a quarter (and 64 bytes).
Bytes MutatedBytes(const Bytes& file, const Element& element) {
    Bytes payload(file.begin() + static_cast<std::ptrdiff_t>(element.payload),
                  file.begin() + static_cast<std::ptrdiff_t>(element.end));
    const size_t size = payload.size();
    payload.resize(size + size / 4 + 64);
    payload.resize(LLVMFuzzerMutate(payload.data(), size, payload.size()));
    return payload;
}

// A block's header: the track number, the timecode relative to its cluster, the flags (key
// frame, invisible, lacing, discardable) and, when laced, the lace count and sizes.
Bytes NewBlock(const Bytes& file, const Element& element, Random& random) {
    Bytes payload(file.begin() + static_cast<std::ptrdiff_t>(element.payload),
                  file.begin() + static_cast<std::ptrdiff_t>(element.end));
    if (payload.empty()) return payload;
    const size_t trackLength = static_cast<size_t>(std::max(1, VintLength(payload[0])));
    const size_t timecodeAt = trackLength, flagsAt = trackLength + 2, lacesAt = trackLength + 3;
    if (payload.size() <= flagsAt) return payload;
    switch (random() % 6) {
        case 0:  // another track
            EncodeSize(random() % 4, static_cast<int>(std::min<size_t>(trackLength, 8)), payload.data());
            break;
        case 1: {  // another relative timecode
            const uint16_t values[] = {0, 1, 0x7FFF, 0x8000, 0xFFFF, static_cast<uint16_t>(random())};
            const uint16_t value = Pick(values, random);
            payload[timecodeAt] = static_cast<uint8_t>(value >> 8);
            payload[timecodeAt + 1] = static_cast<uint8_t>(value);
            break;
        }
        case 2:  // key frame, invisible, discardable
            payload[flagsAt] ^= static_cast<uint8_t>(Pick<uint8_t, 3>({0x80, 0x08, 0x01}, random));
            break;
        case 3:  // another lacing: none, Xiph, fixed-size, EBML
            payload[flagsAt] = static_cast<uint8_t>((payload[flagsAt] & ~0x06) | (random() % 4) << 1);
            break;
        case 4:  // another lace count
            if (payload.size() > lacesAt) payload[lacesAt] = static_cast<uint8_t>(InterestingNumber(random, payload[lacesAt]));
            break;
        default:  // a lace size, or the first bytes of the frame
            if (payload.size() > lacesAt + 1) payload[lacesAt + 1 + random() % std::min<size_t>(8, payload.size() - lacesAt - 1)] = static_cast<uint8_t>(random());
            break;
    }
    return payload;
}

bool IsBlock(uint64_t id) { return id == EbmlId::kSimpleBlock || id == EbmlId::kBlock; }

// One change to one element of the file; false when there was nothing to change.
bool MutateElement(Bytes& file, Random& random) {
    const std::vector<Element> elements = ElementsOf(file);
    if (elements.empty()) return false;
    // Blocks are most of a file; every other element gets its chance too.
    const int index = static_cast<int>(random() % elements.size());
    const Element& element = elements[static_cast<size_t>(index)];
    const uint64_t id = element.id;
    switch (random() % 8) {
        case 0: {  // the size field
            const uint64_t size = element.end - element.payload;
            uint8_t field[8];
            if (random() % 4 == 0 || !EncodeSize(InterestingNumber(random, size), element.sizeLength, field)) {
                std::memset(field, 0xFF, sizeof field);  // "unknown"
                field[0] = static_cast<uint8_t>(0xFF >> (element.sizeLength - 1));
            }
            std::memcpy(&file[element.sizeAt], field, static_cast<size_t>(element.sizeLength));
            return true;
        }
        case 1: {  // the ID: another element's, or a random one
            const uint64_t ids[] = {Pick(kMasters, random), Pick(kUints, random), Pick(kFloats, random),
                                    Pick(kStrings, random), Pick(kBinaries, random), EbmlId::kSimpleBlock,
                                    EbmlId::kCluster, (random() & 0x7F) | 0x80};
            Splice(file, elements, element.parent, element.start, element.sizeAt, EncodeId(Pick(ids, random)));
            return true;
        }
        case 2:  // gone
            Splice(file, elements, element.parent, element.start, element.end, Bytes());
            return true;
        case 3: {  // repeated, or another element copied before it
            const Element& copied = random() % 2 ? element : elements[random() % elements.size()];
            const Bytes bytes(file.begin() + static_cast<std::ptrdiff_t>(copied.start),
                              file.begin() + static_cast<std::ptrdiff_t>(copied.end));
            Splice(file, elements, element.parent, element.start, element.start, bytes);
            return true;
        }
        default: break;
    }
    // Its value, by its kind.
    if (OneOf(kUints, id)) {
        SplicePayload(file, elements, index, NewUint(file, element, random));
    } else if (OneOf(kFloats, id)) {
        SplicePayload(file, elements, index, NewFloat(random));
    } else if (OneOf(kStrings, id)) {
        SplicePayload(file, elements, index, random() % 2 ? NewString(random) : MutatedBytes(file, element));
    } else if (IsBlock(id)) {
        SplicePayload(file, elements, index, random() % 3 ? NewBlock(file, element, random) : MutatedBytes(file, element));
    } else if (!OneOf(kMasters, id)) {
        SplicePayload(file, elements, index, MutatedBytes(file, element));  // codec private data and the like
    } else {
        return false;
    }
    return true;
}

// The play part: the sink, loop mode, tick interval or the actions.
Bytes MutatePlay(Bytes play, Random& random) {
    if (play.size() < PipelineInput::kHeaderBytes) play.resize(PipelineInput::kHeaderBytes, 0);
    const size_t actions = (play.size() - PipelineInput::kHeaderBytes) / PipelineInput::kActionBytes;
    play.resize(PipelineInput::kHeaderBytes + actions * PipelineInput::kActionBytes);
    const unsigned choice = random() % 4;
    if (choice == 0) {
        play[0] = static_cast<uint8_t>(play[0] ^ (1u << (random() % 8)));
    } else if (choice == 1 && actions < PipelineInput::kMaxActions) {
        const uint8_t tick = static_cast<uint8_t>(random() % 4 ? random() % 64 : random());
        const uint8_t step[] = {tick, static_cast<uint8_t>(random() % PipelineInput::kActionCount),
                                static_cast<uint8_t>(random())};
        const size_t at = PipelineInput::kHeaderBytes + (random() % (actions + 1)) * PipelineInput::kActionBytes;
        play.insert(play.begin() + static_cast<std::ptrdiff_t>(at), std::begin(step), std::end(step));
    } else if (choice == 2 && actions > 0) {
        const size_t at = PipelineInput::kHeaderBytes + (random() % actions) * PipelineInput::kActionBytes;
        play.erase(play.begin() + static_cast<std::ptrdiff_t>(at),
                   play.begin() + static_cast<std::ptrdiff_t>(at + PipelineInput::kActionBytes));
    } else if (actions > 0) {
        play[PipelineInput::kHeaderBytes + random() % (actions * PipelineInput::kActionBytes)] = static_cast<uint8_t>(random());
    } else {
        play[0] = static_cast<uint8_t>(random());
    }
    play[1] = static_cast<uint8_t>((play[1] & 0xF0) |
                                   (play.size() - PipelineInput::kHeaderBytes) / PipelineInput::kActionBytes);
    return play;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    Random random(seed);
    const size_t playBytes = PipelineInput::PlayBytes(data, size);
    Bytes play(data, data + playBytes);
    Bytes file(data + playBytes, data + size);
    const unsigned choice = random() % 10;
    if (choice < 2 || playBytes < PipelineInput::kHeaderBytes) {
        play = MutatePlay(play, random);
    } else if (choice < 8 && MutateElement(file, random)) {
        // one element changed
    } else {
        const size_t fileSize = file.size();
        file.resize(std::max(fileSize, maxSize > play.size() ? maxSize - play.size() : 0));
        if (!file.empty()) file.resize(LLVMFuzzerMutate(file.data(), fileSize, file.size()));
    }
    Bytes input = play;
    input.insert(input.end(), file.begin(), file.end());
    if (input.size() > maxSize) input.resize(maxSize);
    std::memcpy(data, input.data(), input.size());
    return input.size();
}
