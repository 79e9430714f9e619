// The media model shared by every component: metadata records that the container parser
// publishes, the frame records that travel between threads, and the error codes.
// Every time is an unsigned 64-bit count of nanoseconds from the start of the media.
#pragma once

#include <cstdint>

#include "MediaLimits.h"

// Error codes that components report through GetError; 0 always means none.
enum ContainerError : int {
    ContainerErrorNone = 0,
    MetadataUnreadable = 1,  // opening the container failed, no metadata read
    StreamCorrupt = 2,       // reading a block failed during demuxing
};

enum CodecError : int {
    CodecErrorNone = 0,
    CodecUnsupported = 1,
    CodecThreadStartFailed = 2,  // a worker thread could not be started; nothing will be decoded
};

// The first non-zero of these is what the player reports.
struct PlaybackErrors {
    int container = 0;
    int audio = 0;
    int video = 0;
};

// Track selection bits for the container parser.
enum WantedTracks : uint32_t {
    WantAudioTrack = 1,
    WantVideoTrack = 2,
};

// An owned byte buffer with a deep copy; buffers come from the tracked allocator.
class CodecInitializationData {
public:
    CodecInitializationData() = default;
    CodecInitializationData(const CodecInitializationData& other) { *this = other; }
    CodecInitializationData& operator=(const CodecInitializationData& other);
    ~CodecInitializationData() { Reset(); }

    // Takes ownership of a block from NOXMallocWithTracking.
    void Adopt(uint8_t* buffer, uint32_t bytes);
    void Reset();

    uint8_t* data = nullptr;
    uint32_t size = 0;
};

// How a picture's samples become colour: the matrix from Y'CbCr to R'G'B' (Rgb: the planes are
// G, B, R themselves) and the range of the samples. Bt601 limited is what an unsignalled
// picture is taken to be.
enum class YuvMatrix : uint32_t { Bt601, Bt709, Bt2020, Smpte240, Rgb };
enum class YuvRange : uint32_t { Limited, Full };

// The track's Colour element as stored (MatrixCoefficients, Range), 0 when absent: the
// container's word on colour where the bitstream leaves it unknown.
struct TrackColour {
    uint32_t matrixCoefficients = 2;  // 2 = unspecified
    uint32_t range = 0;               // 0 = unspecified, 1 limited, 2 full
};

struct VideoMetadata {
    uint32_t codec = 0;  // a VideoCodec; 0 none or another codec
    uint32_t width = 0;
    uint32_t height = 0;
    bool hasAlpha = false;
    TrackColour colour;
    uint64_t pictureInterval = 0;  // ns, the track's DefaultDuration; 0 when it states none
    // AV1: the track's CodecPrivate (the codec configuration record: four bytes, then the
    // sequence header OBUs); empty otherwise.
    CodecInitializationData codecPrivate;
};

enum VideoCodec : uint32_t { VideoCodecNone = 0, VideoCodecVP8 = 1, VideoCodecVP9 = 2, VideoCodecAV1 = 3 };
enum AudioCodec : uint32_t { AudioCodecNone = 0, AudioCodecVorbis = 1, AudioCodecOpus = 2 };

struct AudioMetadata {
    static constexpr int kCodecDataCount = 3;

    uint32_t codec = 0;  // an AudioCodec; 0 none or another codec
    uint32_t channels = 0;
    uint32_t bitDepth = 0;
    uint32_t sampleRate = 0;  // of the decoded PCM: Opus always decodes at 48,000
    uint64_t codecDelay = 0;   // ns, the container's CodecDelay
    uint64_t seekPreRoll = 0;  // ns, the container's SeekPreRoll
    // Vorbis: identification, comment and setup header. Opus: the identification header (OpusHead).
    CodecInitializationData codecData[kCodecDataCount];
};

enum class TrackKind : uint32_t { Video, Audio, Subtitles, Other };

// One entry of a file's track list as the file states it (get_tracks). Texts are UTF-8 as
// stored, cut to the caps in MediaLimits.h and NUL-terminated.
struct TrackDescription {
    uint64_t number = 0;
    TrackKind kind = TrackKind::Other;
    char codec[MediaLimits::kMaxTrackCodecBytes + 1] = {};
    char language[MediaLimits::kMaxTrackLanguageBytes + 1] = {};
    char name[MediaLimits::kMaxTrackNameBytes + 1] = {};
    bool isDefault = true;
    bool forced = false;
    // Video.
    uint32_t width = 0;
    uint32_t height = 0;
    bool hasAlpha = false;
    uint64_t defaultDuration = 0;  // ns; 0 when the file states none
    // Audio, as stored (an Opus track states the rate its encoder was fed).
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
};

// Which entry of the track list each kind plays from; -1 for none.
struct SelectedTracks {
    int32_t video = -1;
    int32_t audio = -1;
    int32_t subtitles = -1;
};

// Interleaved 16-bit PCM. samples = channels = 0 makes it a time marker: the media time at which
// the samples that follow start.
struct PcmFrame {
    uint64_t timestamp;
    uint32_t samples;   // per channel
    uint32_t channels;
    int16_t* data;      // channels × samples values behind the header

    bool IsTimeMarker() const { return samples == 0 && channels == 0; }

    // One tracked block "PcmFrame" of header and sample storage; null when refused or too big.
    static PcmFrame* Allocate(uint32_t samples, uint32_t channels);
    static uint64_t BlockSize(uint32_t samples, uint32_t channels);
};

// The sample layout of a planar picture: chroma subsampled by 2^chromaShiftX across and
// 2^chromaShiftY down (4:2:0 is 1, 1; 4:2:2 1, 0; 4:4:0 0, 1; 4:4:4 0, 0), and samples of
// bitDepth bits, one byte each at 8 bits and two (little-endian 16-bit words) above.
struct YuvLayout {
    uint32_t chromaShiftX = 1;
    uint32_t chromaShiftY = 1;
    uint32_t bitDepth = 8;

    uint32_t SampleBytes() const { return bitDepth > 8 ? 2 : 1; }
    // Shifts of at most 1 and 8, 10 or 12 bits: the layouts the conversion takes.
    bool IsSupported() const {
        return chromaShiftX <= 1 && chromaShiftY <= 1 && (bitDepth == 8 || bitDepth == 10 || bitDepth == 12);
    }
    bool operator==(const YuvLayout& other) const {
        return chromaShiftX == other.chromaShiftX && chromaShiftY == other.chromaShiftY && bitDepth == other.bitDepth;
    }
    bool operator!=(const YuvLayout& other) const { return !(*this == other); }
};

// Chroma samples across (down) a picture `size` pixels wide (high) at that shift, as the
// decoder stores them: an odd size keeps its last half-covered sample.
inline uint32_t ChromaExtent(uint32_t size, uint32_t shift) {
    return shift == 0 ? size : static_cast<uint32_t>((uint64_t{size} + 1) >> 1);
}

// A planar picture inside the video decoder. width = 0 makes it a flush marker. The planes
// either follow the header (Allocate: rows packed) or lie in the decoder's picture buffers,
// rows a stride apart; an alpha stride of 0 repeats one row (an opaque plane). Y, U and V hold
// layout.SampleBytes() bytes a sample; alpha is always 8-bit.
struct YuvFrame {
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
    uint8_t* a;          // null without alpha
    uint32_t width;
    uint32_t height;
    uint64_t timestamp;
    YuvLayout layout;
    YuvMatrix matrix;
    YuvRange range;
    uint32_t yStride;      // bytes from one row to the next
    uint32_t uvStride;
    uint32_t aStride;
    // The decoder's picture buffers that hold the planes (colour, alpha), or null.
    void* colourBuffer;
    void* alphaBuffer;
    // How many times the decoder's input had been flushed (seeks) when the picture's block was
    // decoded: a picture of an older generation comes from before the latest seek.
    uint64_t inputGeneration;

    bool IsFlushMarker() const { return width == 0; }
    uint32_t ChromaWidth() const { return ChromaExtent(width, layout.chromaShiftX); }
    uint32_t ChromaHeight() const { return ChromaExtent(height, layout.chromaShiftY); }
    // Bytes of one chroma plane, rows packed.
    uint64_t ChromaPlaneSize() const { return uint64_t{ChromaWidth()} * ChromaHeight() * layout.SampleBytes(); }

    // One tracked block "VpxDecoder::YuvFrame": header, Y, U, V and (with alpha) A, the pointers
    // set in that order, colour Bt601 limited. Null when refused (a layout the conversion does
    // not take) or beyond the picture caps.
    static YuvFrame* Allocate(uint32_t width, uint32_t height, const YuvLayout& layout, bool withAlpha);
    static YuvFrame* AllocateFlushMarker();
    static uint64_t BlockSize(uint32_t width, uint32_t height, const YuvLayout& layout, bool withAlpha);
};

// A BGRA8 picture, rows top to bottom, pitch width × 4, pixels behind the header.
struct VideoFrame {
    uint32_t width;
    uint32_t height;
    uint64_t timestamp;
    uint8_t* pixels;
    float averageColour[4];  // mean R, G, B, A in 0..1
    uint64_t inputGeneration;  // that of the YuvFrame it was converted from
    // The layout and colour of the YuvFrame it was converted from (what get_video_info shows).
    YuvLayout layout;
    YuvMatrix matrix;
    YuvRange range;

    uint64_t PixelBytes() const { return uint64_t{width} * height * 4; }

    // One tracked block "VideoFrame"; null when refused or beyond the picture caps.
    static VideoFrame* Allocate(uint32_t width, uint32_t height);
    static uint64_t BlockSize(uint32_t width, uint32_t height);
};

// Frame records are released with NOXFreeWithTracking; they have no destructor.
