// The Opus tests' references, from libopus itself: a fixture's Opus track as the parser hands it
// over, and a plain decode of its packets (opus_multistream_decode_float at 48 kHz with the
// header's gain, pre-skip dropped, each block's DiscardPadding trimmed, then the 16-bit rule).
// This header leaves libopus's own out, whose single-stream decoder type shares its name with
// the module's decoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "NesteggTestSupport.h"

namespace OpusReference {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRate = 48000;

struct Track {
    bool found = false;
    uint32_t channels = 0;
    uint64_t codecDelay = 0;
    uint64_t seekPreRoll = 0;
    Bytes head;                        // OpusHead
    std::vector<PacketRecord> blocks;  // the track's blocks in file order
};

// The first Opus track of the file.
Track ReadTrack(const std::string& path);

struct Decoded {
    uint32_t channels = 0;
    uint32_t preSkip = 0;
    std::vector<int16_t> samples;  // interleaved
    std::vector<float> floats;     // the same before conversion
};

// Every packet of the blocks decoded in order. `withPreSkip` false keeps the pre-skip samples,
// so that sample n lies n samples after the first block's time.
Decoded Decode(const Bytes& head, const std::vector<PacketRecord>& blocks, bool withPreSkip = true);

// Where sound starts at or after `blockTime` (on the blocks' timeline, before the CodecDelay
// comes off). A sample's time is its block's time plus its place in the block, so the first
// sample at or after it is in the first block that ends after it.
struct Landing {
    uint64_t index = 0;  // in the decode with the pre-skip kept, samples per channel
    uint64_t time = 0;   // media time
};
Landing FirstSampleFrom(const Track& track, uint64_t blockTime);

// The media time of the first sample heard at the start: sample `preSkip`, timed by its block.
uint64_t StartTime(const Track& track, uint32_t preSkip);

// A stream made here with libopus's encoder: a tone per channel in packets of the given lengths
// (samples at 48 kHz, each a length Opus has: 120 to 5760), one packet per block, family 0.
Track Encode(uint32_t channels, const std::vector<uint32_t>& packetSamples);

// A copy of the header with its pre-skip and output gain (Q7.8 dB) replaced.
Bytes WithPreSkipAndGain(const Bytes& head, uint16_t preSkip, int16_t gain);

}  // namespace OpusReference
