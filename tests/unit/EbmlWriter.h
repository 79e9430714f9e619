// Builds EBML bytes for tests that need exact edge cases: elements of known and unknown size,
// typed values, the WebM header, track entries, blocks with each lacing scheme, BlockGroups with
// additions, Cues and SeekHeads. Nothing here checks what it writes: broken files are the point.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace Ebml {

using Bytes = std::vector<uint8_t>;

namespace Id {
// The IDs include their own length marker bits, so IdBytes writes them out unchanged: 0x4286
// becomes the bytes 42 86.
constexpr uint64_t kEbml = 0x1A45DFA3, kEbmlVersion = 0x4286, kEbmlReadVersion = 0x42F7, kDocType = 0x4282,
                   kDocTypeVersion = 0x4287, kDocTypeReadVersion = 0x4285;
constexpr uint64_t kVoid = 0xEC, kCrc32 = 0xBF;
constexpr uint64_t kSegment = 0x18538067, kSeekHead = 0x114D9B74, kSeek = 0x4DBB, kSeekId = 0x53AB,
                   kSeekPosition = 0x53AC;
constexpr uint64_t kInfo = 0x1549A966, kTimecodeScale = 0x2AD7B1, kDuration = 0x4489;
constexpr uint64_t kTracks = 0x1654AE6B, kTrackEntry = 0xAE, kTrackNumber = 0xD7, kTrackUid = 0x73C5,
                   kTrackType = 0x83, kCodecId = 0x86, kCodecPrivate = 0x63A2, kVideo = 0xE0, kPixelWidth = 0xB0,
                   kPixelHeight = 0xBA, kDisplayWidth = 0x54B0, kAlphaMode = 0x53C0, kAudio = 0xE1,
                   kSamplingFrequency = 0xB5, kChannels = 0x9F, kBitDepth = 0x6264;
constexpr uint64_t kCluster = 0x1F43B675, kTimecode = 0xE7, kSimpleBlock = 0xA3, kBlockGroup = 0xA0, kBlock = 0xA1,
                   kBlockDuration = 0x9B, kBlockAdditions = 0x75A1, kBlockMore = 0xA6, kBlockAddId = 0xEE,
                   kBlockAdditional = 0xA5;
constexpr uint64_t kCues = 0x1C53BB6B, kCuePoint = 0xBB, kCueTime = 0xB3, kCueTrackPositions = 0xB7,
                   kCueTrack = 0xF7, kCueClusterPosition = 0xF1;
constexpr uint64_t kTags = 0x1254C367;
}  // namespace Id

inline void Append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

inline Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const Bytes& part : parts) Append(joined, part);
    return joined;
}

// Fills the bytes from the last to the first, taking the low eight bits each time. A value wider
// than `length` loses its high bytes (0x1234 in one byte gives 34), and a narrower one is padded
// with leading zeros.
inline Bytes BigEndian(uint64_t value, int length) {
    Bytes bytes(static_cast<size_t>(length));
    for (int i = length - 1; i >= 0; --i, value >>= 8) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(value);
    return bytes;
}

inline Bytes IdBytes(uint64_t id) {
    // An ID's length follows from its value because the marker is part of it: 0xAE takes one byte,
    // 0x4286 two, 0x2AD7B1 three and 0x1A45DFA3 four.
    int length = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
    return BigEndian(id, length);
}

// A size as an EBML integer of `length` bytes (0: the shortest that holds it).
inline Bytes SizeBytes(uint64_t size, int length = 0) {
    if (length == 0) {
        // A size field whose value bits are all ones means "unknown", so that value is left free
        // at each length: 126 fits in one byte (FE), while 127 moves to two (40 7F).
        length = 1;
        while (length < 8 && size >= (uint64_t{1} << (7 * length)) - 1) ++length;
    }
    Bytes bytes = BigEndian(size, length);
    // The leading one bit tells a reader the field's length: 0x80 for one byte, 0x40 for two, 0x01
    // for eight. A length given by the caller must leave this bit clear, so the size has to fit in
    // 7 * length bits.
    bytes[0] = static_cast<uint8_t>(bytes[0] | (0x80u >> (length - 1)));
    return bytes;
}

inline Bytes UnknownSizeBytes(int length = 8) {
    Bytes bytes(static_cast<size_t>(length), 0xFF);
    // The marker bit followed by ones throughout: FF for one byte, 01 and seven times FF for
    // eight. The length must be from 1 to 8.
    bytes[0] = static_cast<uint8_t>(0xFFu >> (length - 1));
    return bytes;
}

// The payload must be complete before its header can state its size, so nested elements are built
// from the inside out. A nonzero sizeLength forces a wider size field than the payload needs.
inline Bytes Element(uint64_t id, const Bytes& payload, int sizeLength = 0) {
    return Join({IdBytes(id), SizeBytes(payload.size(), sizeLength), payload});
}
// An element whose header states `size` whatever follows (sizes beyond parent, huge sizes).
inline Bytes Header(uint64_t id, uint64_t size, int sizeLength = 0) { return Join({IdBytes(id), SizeBytes(size, sizeLength)}); }
// Nothing marks the end of the payload: a reader has to infer it from the IDs that follow or from
// the end of the data.
inline Bytes UnknownSizeElement(uint64_t id, const Bytes& payload) {
    return Join({IdBytes(id), UnknownSizeBytes(), payload});
}

// Unlike a size field, the value has no marker bit; the element's size alone gives its width. Zero
// still takes one byte, 255 takes one and 256 two. The loop stops at eight bytes, which also keeps
// the shift below 64 bits.
inline Bytes Uint(uint64_t id, uint64_t value, int length = 0) {
    if (length == 0) {
        length = 1;
        while (length < 8 && value >> (8 * length) != 0) ++length;
    }
    return Element(id, BigEndian(value, length));
}
inline Bytes Float(uint64_t id, double value) {
    uint64_t bits;
    // Copying the bits keeps the exact IEEE pattern, and BigEndian then makes the output
    // independent of the host's byte order: 1.0 is written as 3F F0 and six zero bytes.
    std::memcpy(&bits, &value, sizeof bits);
    return Element(id, BigEndian(bits, 8));
}
// The four-byte form under the same ID; a reader tells it from Float's eight bytes by the
// element's size.
inline Bytes Float32(uint64_t id, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return Element(id, BigEndian(bits, 4));
}
inline Bytes String(uint64_t id, const std::string& text) { return Element(id, Bytes(text.begin(), text.end())); }
// The argument counts only the payload; the ID and size field come on top, so Void(10) occupies 12
// bytes.
inline Bytes Void(size_t payloadBytes) { return Element(Id::kVoid, Bytes(payloadBytes, 0)); }

struct HeaderSpec {
    std::string docType = "webm";
    // False omits the DocType element altogether, whereas an empty docType still writes one, with
    // size 0.
    bool hasDocType = true;
    uint64_t readVersion = 1;
    uint64_t docTypeReadVersion = 2;
};

inline Bytes EbmlHeader(const HeaderSpec& spec = HeaderSpec()) {
    Bytes payload = Join({Uint(Id::kEbmlVersion, 1), Uint(Id::kEbmlReadVersion, spec.readVersion)});
    if (spec.hasDocType) Append(payload, String(Id::kDocType, spec.docType));
    Append(payload, Join({Uint(Id::kDocTypeVersion, 4), Uint(Id::kDocTypeReadVersion, spec.docTypeReadVersion)}));
    return Element(Id::kEbml, payload);
}

// The duration is a finished element, not a number, so the caller picks Float or Float32, or
// leaves it out with empty bytes. The default scale makes one timecode unit a millisecond.
inline Bytes Info(uint64_t timecodeScale = 1000000, const Bytes& duration = Bytes()) {
    return Element(Id::kInfo, Join({Uint(Id::kTimecodeScale, timecodeScale), duration}));
}

struct TrackSpec {
    uint64_t number = 1;
    uint64_t type = 1;  // 1 video, 2 audio
    std::string codec = "V_VP8";
    // When empty, TrackEntry writes no CodecPrivate at all; an element that is present but empty
    // has to go in through `extra`.
    Bytes codecPrivate;
    Bytes extra;  // further TrackEntry children, or a Video/Audio element written by hand
};

inline TrackSpec VideoTrack(uint64_t number, const std::string& codec = "V_VP8", uint64_t width = 64,
                            uint64_t height = 48, uint64_t alphaMode = 0) {
    Bytes video = Join({Uint(Id::kPixelWidth, width), Uint(Id::kPixelHeight, height)});
    if (alphaMode != 0) Append(video, Uint(Id::kAlphaMode, alphaMode));
    return TrackSpec{number, 1, codec, Bytes(), Element(Id::kVideo, video)};
}

// Three fake Vorbis header packets of the given sizes, Xiph-laced as CodecPrivate.
inline Bytes VorbisPrivate(size_t identification = 30, size_t comment = 300, size_t setup = 1000) {
    // The braces make this one byte of value 2, not two zero bytes. It is the packet count minus
    // one, so it announces three packets.
    Bytes laced{2};
    // Only the first two sizes are stored, since the third packet is whatever remains. Each size
    // ends with a byte below 255: 300 becomes 255 45, and exactly 255 becomes 255 0.
    for (size_t size : {identification, comment}) {
        for (; size >= 255; size -= 255) laced.push_back(255);
        laced.push_back(static_cast<uint8_t>(size));
    }
    uint8_t fill = 1;
    for (size_t size : {identification, comment, setup}) {
        laced.insert(laced.end(), size, fill);
        ++fill;
    }
    return laced;
}

inline TrackSpec AudioTrack(uint64_t number, const std::string& codec = "A_VORBIS", double rate = 44100.0,
                            uint64_t channels = 2) {
    Bytes audio = Join({Float(Id::kSamplingFrequency, rate), Uint(Id::kChannels, channels)});
    // Only this exact codec string gets private data; for another codec the caller fills
    // codecPrivate in the returned spec if it is needed.
    Bytes codecPrivate = codec == "A_VORBIS" ? VorbisPrivate() : Bytes();
    return TrackSpec{number, 2, codec, codecPrivate, Element(Id::kAudio, audio)};
}

inline Bytes TrackEntry(const TrackSpec& spec) {
    // The UID repeats the track number, so two specs with the same number also share their UID.
    Bytes payload = Join({Uint(Id::kTrackNumber, spec.number), Uint(Id::kTrackUid, spec.number),
                          Uint(Id::kTrackType, spec.type), String(Id::kCodecId, spec.codec)});
    if (!spec.codecPrivate.empty()) Append(payload, Element(Id::kCodecPrivate, spec.codecPrivate));
    Append(payload, spec.extra);
    return Element(Id::kTrackEntry, payload);
}

inline Bytes Tracks(const std::vector<TrackSpec>& tracks) {
    Bytes payload;
    for (const TrackSpec& track : tracks) Append(payload, TrackEntry(track));
    return Element(Id::kTracks, payload);
}

enum class Lacing { None, Xiph, Fixed, Ebml };

// Frame i of a block: `size` bytes that start with the given tag so that tests can tell frames
// apart.
inline Bytes Frame(size_t size, uint8_t tag) {
    Bytes frame(size, static_cast<uint8_t>(tag ^ 0x5A));
    if (size > 0) frame[0] = tag;
    return frame;
}

inline Bytes SignedVint(int64_t value, int length) {
    // The bias moves the signed range onto unsigned values. For two bytes it is 8191, so 0 is
    // stored as 5F FF and -5 as 5F FA. Differences from -8191 to 8191 fit; 8192 would produce the
    // all-ones pattern.
    int64_t bias = (int64_t{1} << (7 * length - 1)) - 1;
    return SizeBytes(static_cast<uint64_t>(value + bias), length);
}

inline Bytes LacingHeader(Lacing lacing, const std::vector<Bytes>& frames) {
    if (lacing == Lacing::None) return Bytes();
    // The count is stored minus one in a single byte, so a laced block needs between 1 and 256
    // frames. Fixed lacing adds nothing more: a reader divides the remaining bytes evenly, which
    // requires frames of equal size.
    Bytes header{static_cast<uint8_t>(frames.size() - 1)};
    // The last frame's size is left out because it follows from the end of the block.
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
        size_t size = frames[i].size();
        if (lacing == Lacing::Xiph) {
            for (; size >= 255; size -= 255) header.push_back(255);
            header.push_back(static_cast<uint8_t>(size));
        } else if (lacing == Lacing::Ebml) {
            if (i == 0) {
                Append(header, SizeBytes(size));
            } else {
                // Both sizes are made signed before subtracting, as a frame may be smaller than
                // the one before it. Sizes 500 and 480 followed by a last frame give 41 F4 for the
                // first and 5F EB for the difference of -20.
                auto difference = static_cast<int64_t>(size) - static_cast<int64_t>(frames[i - 1].size());
                Append(header, SignedVint(difference, 2));
            }
        }
    }
    return header;
}

inline uint8_t LacingFlags(Lacing lacing) {
    switch (lacing) {
        case Lacing::Xiph: return 0x02;
        case Lacing::Fixed: return 0x04;
        case Lacing::Ebml: return 0x06;
        default: return 0x00;
    }
}

// The payload of a Block or SimpleBlock: track number, relative timecode, flags, lacing, frames.
inline Bytes BlockPayload(uint64_t track, int16_t timecode, const std::vector<Bytes>& frames,
                          Lacing lacing = Lacing::None, uint8_t flags = 0x80) {
    // The track number is coded like a size, marker bit included: track 1 is the byte 81.
    Bytes payload = SizeBytes(track);
    // Negative timecodes go out in two's complement, so -2 becomes FF FE.
    Append(payload, BigEndian(static_cast<uint16_t>(timecode), 2));
    payload.push_back(static_cast<uint8_t>(flags | LacingFlags(lacing)));
    Append(payload, LacingHeader(lacing, frames));
    // Without lacing no count or sizes are written, so several frames passed here run together and
    // read as one.
    for (const Bytes& frame : frames) Append(payload, frame);
    return payload;
}

inline Bytes SimpleBlock(uint64_t track, int16_t timecode, const std::vector<Bytes>& frames,
                         Lacing lacing = Lacing::None) {
    return Element(Id::kSimpleBlock, BlockPayload(track, timecode, frames, lacing));
}

// A BlockGroup with one Block and BlockMore entries of (BlockAddID, BlockAdditional); an ID of
// 0 leaves the BlockAddID out (its default is 1).
inline Bytes BlockGroup(uint64_t track, int16_t timecode, const Bytes& frame,
                        const std::vector<std::pair<uint64_t, Bytes>>& additions = {}) {
    // Flags are 0 because the 0x80 keyframe bit belongs to SimpleBlock.
    Bytes payload = Element(Id::kBlock, BlockPayload(track, timecode, {frame}, Lacing::None, 0));
    if (!additions.empty()) {
        Bytes more;
        for (const auto& addition : additions) {
            Bytes entry = addition.first == 0 ? Bytes() : Uint(Id::kBlockAddId, addition.first);
            Append(entry, Element(Id::kBlockAdditional, addition.second));
            Append(more, Element(Id::kBlockMore, entry));
        }
        Append(payload, Element(Id::kBlockAdditions, more));
    }
    // The duration is fixed at 40 timecode units, which is 40 ms at Info's default scale.
    Append(payload, Uint(Id::kBlockDuration, 40));
    return Element(Id::kBlockGroup, payload);
}

inline Bytes Cluster(uint64_t timecode, const Bytes& children, bool unknownSize = false) {
    // The timecode comes before the blocks because theirs are relative to it: a block at -40 in a
    // Cluster at 1000 plays at 960.
    Bytes payload = Join({Uint(Id::kTimecode, timecode), children});
    return unknownSize ? UnknownSizeElement(Id::kCluster, payload) : Element(Id::kCluster, payload);
}

inline Bytes Segment(const Bytes& children, bool unknownSize = false) {
    // The known size is also written in eight bytes, so the header is 12 bytes long either way and
    // positions within the file stay the same when a test switches between the two.
    return unknownSize ? UnknownSizeElement(Id::kSegment, children) : Element(Id::kSegment, children, 8);
}

struct CueSpec {
    uint64_t time;             // timecode-scale units
    uint64_t track;            // track number
    uint64_t clusterPosition;  // relative to the Segment's payload
};

// Positions are written with 8 bytes so that the size of Cues does not depend on them.
inline Bytes Cues(const std::vector<CueSpec>& points) {
    Bytes payload;
    for (const CueSpec& point : points) {
        // The track number still uses its shortest form. Building Cues once with placeholder
        // positions to learn their size therefore works as long as the second pass keeps the same
        // tracks and number of points.
        Bytes positions = Join({Uint(Id::kCueTrack, point.track), Uint(Id::kCueClusterPosition, point.clusterPosition, 8)});
        Append(payload, Element(Id::kCuePoint, Join({Uint(Id::kCueTime, point.time, 8),
                                                     Element(Id::kCueTrackPositions, positions)})));
    }
    return Element(Id::kCues, payload);
}

// Each pair is an element's ID and its position relative to the Segment's payload. The ID is
// stored as raw bytes, and the eight-byte position keeps an entry's size fixed: 21 bytes for a
// four-byte ID.
inline Bytes SeekHead(const std::vector<std::pair<uint64_t, uint64_t>>& entries) {
    Bytes payload;
    for (const auto& entry : entries)
        Append(payload, Element(Id::kSeek, Join({Element(Id::kSeekId, IdBytes(entry.first)),
                                                 Uint(Id::kSeekPosition, entry.second, 8)})));
    return Element(Id::kSeekHead, payload);
}

// Where each Cluster's ID lies in a file (a search for its bytes: fine for the files tests make,
// whose payloads do not contain them).
inline std::vector<size_t> ClusterOffsets(const Bytes& bytes) {
    const uint8_t id[] = {0x1F, 0x43, 0xB6, 0x75};
    std::vector<size_t> offsets;
    // Adding to `i` instead of subtracting from the size keeps input shorter than four bytes from
    // wrapping around. The offsets count from the start of `bytes`, so the start of the Segment's
    // payload must be subtracted before they serve as a CueSpec's clusterPosition.
    for (size_t i = 0; i + 4 <= bytes.size(); ++i)
        if (std::memcmp(bytes.data() + i, id, 4) == 0) offsets.push_back(i);
    return offsets;
}

// A minimal file: header, Segment with Info, Tracks and the given Clusters.
inline Bytes File(const std::vector<TrackSpec>& tracks, const Bytes& clusters, const Bytes& info = Info(),
                  const HeaderSpec& header = HeaderSpec()) {
    // The Segment's payload begins 12 bytes after the end of the EBML header. Info is inserted as
    // given, so empty bytes leave it out.
    return Join({EbmlHeader(header), Segment(Join({info, Tracks(tracks), clusters}))});
}

}  // namespace Ebml
