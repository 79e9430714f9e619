// Element IDs of EBML and of the Matroska elements this reader looks at, with their length
// marker bits, as they appear in the file.
#pragma once

#include <cstdint>

namespace EbmlId {

// The length marker stays in each constant because NeReadElementHeader joins the ID bytes without
// masking any of them. Here the first byte 0x1A is 0001 1010 in binary: three zero bits before the
// first one bit make a four-byte ID.
constexpr uint64_t kEbml = 0x1A45DFA3;
constexpr uint64_t kEbmlReadVersion = 0x42F7;
constexpr uint64_t kDocType = 0x4282;
constexpr uint64_t kDocTypeReadVersion = 0x4285;

constexpr uint64_t kVoid = 0xEC;
constexpr uint64_t kCrc32 = 0xBF;

constexpr uint64_t kSegment = 0x18538067;
constexpr uint64_t kSeekHead = 0x114D9B74;
constexpr uint64_t kSeek = 0x4DBB;
constexpr uint64_t kSeekId = 0x53AB;
constexpr uint64_t kSeekPosition = 0x53AC;

constexpr uint64_t kInfo = 0x1549A966;
constexpr uint64_t kTimecodeScale = 0x2AD7B1;
constexpr uint64_t kDuration = 0x4489;

constexpr uint64_t kTracks = 0x1654AE6B;
constexpr uint64_t kTrackEntry = 0xAE;
constexpr uint64_t kTrackNumber = 0xD7;
constexpr uint64_t kTrackType = 0x83;
constexpr uint64_t kCodecId = 0x86;
constexpr uint64_t kCodecPrivate = 0x63A2;
constexpr uint64_t kCodecDelay = 0x56AA;
constexpr uint64_t kSeekPreRoll = 0x56BB;
constexpr uint64_t kName = 0x536E;
constexpr uint64_t kLanguage = 0x22B59C;
constexpr uint64_t kLanguageBcp47 = 0x22B59D;
constexpr uint64_t kFlagDefault = 0x88;
constexpr uint64_t kFlagForced = 0x55AA;
constexpr uint64_t kDefaultDuration = 0x23E383;
constexpr uint64_t kVideo = 0xE0;
constexpr uint64_t kPixelWidth = 0xB0;
constexpr uint64_t kPixelHeight = 0xBA;
constexpr uint64_t kPixelCropBottom = 0x54AA;
constexpr uint64_t kPixelCropTop = 0x54BB;
constexpr uint64_t kPixelCropLeft = 0x54CC;
constexpr uint64_t kPixelCropRight = 0x54DD;
constexpr uint64_t kDisplayWidth = 0x54B0;
constexpr uint64_t kDisplayHeight = 0x54BA;
constexpr uint64_t kStereoMode = 0x53B8;
constexpr uint64_t kAlphaMode = 0x53C0;
constexpr uint64_t kColour = 0x55B0;
constexpr uint64_t kMatrixCoefficients = 0x55B1;
constexpr uint64_t kRange = 0x55B9;
constexpr uint64_t kAudio = 0xE1;
constexpr uint64_t kSamplingFrequency = 0xB5;
constexpr uint64_t kChannels = 0x9F;
constexpr uint64_t kBitDepth = 0x6264;

constexpr uint64_t kCluster = 0x1F43B675;
constexpr uint64_t kTimecode = 0xE7;
// A SimpleBlock and a Block go through the same ParseBlock; the BlockGroup around a Block is what
// adds a duration, discard padding and additions.
constexpr uint64_t kSimpleBlock = 0xA3;
constexpr uint64_t kBlockGroup = 0xA0;
constexpr uint64_t kBlock = 0xA1;
// Two levels lie below this one: ReadBlockAdditions walks the BlockMore children, and
// ReadBlockMore pairs the BlockAddId in each with its BlockAdditional.
constexpr uint64_t kBlockAdditions = 0x75A1;
constexpr uint64_t kBlockDuration = 0x9B;
// Signed, so it is read with NeReadInt; kBlockDuration is unsigned and goes through NeReadUint.
constexpr uint64_t kDiscardPadding = 0x75A2;
constexpr uint64_t kBlockMore = 0xA6;
constexpr uint64_t kBlockAddId = 0xEE;
constexpr uint64_t kBlockAdditional = 0xA5;

constexpr uint64_t kCues = 0x1C53BB6B;
constexpr uint64_t kCuePoint = 0xBB;
constexpr uint64_t kCueTime = 0xB3;
constexpr uint64_t kCueTrackPositions = 0xB7;
constexpr uint64_t kCueTrack = 0xF7;
constexpr uint64_t kCueClusterPosition = 0xF1;

constexpr uint64_t kChapters = 0x1043A770;
constexpr uint64_t kTags = 0x1254C367;
constexpr uint64_t kAttachments = 0x1941A469;

// Elements that only appear directly inside a Segment (or start a new stream): meeting one
// inside a Cluster of unknown size ends that Cluster.
inline bool IsTopLevel(uint64_t id) {
    switch (id) {
        case kEbml:
        case kSegment:
        case kSeekHead:
        case kInfo:
        case kTracks:
        case kCues:
        case kChapters:
        case kTags:
        case kAttachments:
        // Clusters do not nest, so the header of the next one also marks the end of one that
        // states no size.
        case kCluster:
            return true;
        // kVoid and kCrc32 belong here, not above: they may stand inside a master element at any
        // level, so meeting one does not show that a Cluster is over.
        default:
            return false;
    }
}

}  // namespace EbmlId
