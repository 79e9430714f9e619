// Caps on sizes and counts that a file states, each checked before anything is allocated for
// it. Anything beyond a cap is a malformed file (a read error), except where noted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace NesteggLimits {

// Text elements (DocType, CodecID): a few bytes in any real file.
constexpr uint64_t kMaxStringBytes = uint64_t{1} << 20;
// Binary elements (CodecPrivate, BlockAdditional, SeekID): Vorbis setup headers stay below
// 64 KiB and alpha pictures below a few MiB; 16 MiB leaves ample room.
constexpr uint64_t kMaxBinaryBytes = uint64_t{16} << 20;
// One Block or SimpleBlock with all of its laced frames.
constexpr uint64_t kMaxBlockBytes = uint64_t{1} << 30;
// One frame inside a block.
constexpr uint64_t kMaxFrameBytes = uint64_t{256} << 20;
// Laced frames per block: the lace count byte allows 256 at most.
constexpr unsigned kMaxLacedFrames = 256;
// Tracks per file: real files have a handful; the cap keeps per-block track lookup cheap.
constexpr size_t kMaxTracks = 256;
// Cue entries kept (one per track position of a cue point); later ones are ignored, so a
// seek in a file with more goes to an earlier cue point, never to a wrong one.
constexpr size_t kMaxCueEntries = size_t{1} << 20;
// BlockAdditions kept per block; later ones are skipped.
constexpr unsigned kMaxBlockAdditions = 16;
// Element IDs are at most 4 bytes long in WebM; sizes at most 8.
constexpr int kMaxIdLength = 4;
constexpr int kMaxSizeLength = 8;
// Payloads up to this size are skipped by reading; longer ones by seeking.
constexpr size_t kSkipByReadBytes = 4096;
// Payloads are read in pieces that grow from this size, so that a size stated by a short or
// truncated file never makes the reader take more memory than the data it actually delivers.
constexpr size_t kFirstReadPiece = size_t{64} << 10;

}  // namespace NesteggLimits
