// The module's caps on sizes that come from media files, in one place. Anything a file states
// is checked against these before memory is allocated for it.
#pragma once

#include <cstdint>

namespace MediaLimits {

// Widest and tallest picture accepted. VP9 allows 65,536; no texture the host renders is wider
// than 16,384, and the cap keeps width × height × 4 far inside 32 bits of pitch arithmetic.
constexpr uint32_t kMaxPictureDimension = 16384;
// Largest BGRA picture, width × height × 4 bytes: one 8K-class picture (8192 × 8192).
constexpr uint64_t kMaxPictureBytes = uint64_t{8192} * 8192 * 4;
// Largest PCM frame: 255 channels (the Vorbis maximum) of 8,192 samples (its largest block).
constexpr uint32_t kMaxPcmChannels = 255;
constexpr uint32_t kMaxPcmSamples = 8192;

// Bytes kept of a track's CodecID, language and name (get_tracks); longer texts are cut at a
// character boundary. Real files use a few dozen at most.
constexpr uint32_t kMaxTrackCodecBytes = 63;
constexpr uint32_t kMaxTrackLanguageBytes = 63;
constexpr uint32_t kMaxTrackNameBytes = 255;
// Bytes kept of one subtitle cue's text: a cue is a few lines on screen; longer ones are cut
// at a character boundary.
constexpr uint32_t kMaxCueTextBytes = 4096;
// Cues held at once (those read ahead of the picture, of every subtitle track): a file's reader
// runs up to 30 s ahead, in which real files have a few dozen. Further ones are left out.
constexpr uint32_t kMaxHeldCues = 4096;
// Tracks listed per file: the container reader's own cap.
constexpr uint32_t kMaxListedTracks = 256;

}  // namespace MediaLimits
