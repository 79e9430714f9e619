/*
 * Builds the reference data that the Opus tests compare playback with. A Track is read from a
 * media file through nestegg or made with libopus's encoder, and holds the header bytes and the
 * timed packets. Decode runs those through a fresh libopus decoder, while FirstSampleFrom and
 * StartTime only count samples block by block to relate times to positions. A libopus failure is
 * reported as a non-fatal test failure and an empty or partial result is returned.
 */
#include "OpusReference.h"

#include <gtest/gtest.h>
#include <opus/opus_multistream.h>

#include <cmath>

#include "AudioTime.h"
#include "ConvertToInt16.h"

namespace OpusReference {

// Each early return leaves `found` false without a test failure, so the caller has to check it.
Track ReadTrack(const std::string& path) {
    Track track;
    NesteggFile file(MemoryStream::LoadFile(path));
    if (!file.Opened()) return track;
    unsigned int count = 0;
    nestegg_track_count(file.context, &count);
    // `count` stands for "no Opus track", as valid indices end at count - 1; it also covers a file
    // with no tracks.
    unsigned int opus = count;
    for (unsigned int i = 0; i < count && opus == count; ++i)
        if (nestegg_track_codec_id(file.context, i) == NESTEGG_CODEC_OPUS) opus = i;
    if (opus == count) return track;
    nestegg_audio_params params{};
    unsigned char* data = nullptr;
    size_t length = 0;
    if (nestegg_track_audio_params(file.context, opus, &params) != 0 ||
        nestegg_track_codec_data(file.context, opus, 0, &data, &length) != 0)
        return track;
    track.head.assign(data, data + length);
    for (PacketRecord& record : ReadPackets(file.context))
        if (record.track == opus) track.blocks.push_back(std::move(record));
    track.found = true;
    track.channels = params.channels;
    track.codecDelay = params.codec_delay;
    track.seekPreRoll = params.seek_preroll;
    return track;
}

namespace {

struct Head {
    int channels = 0;
    int preSkip = 0;
    int gain = 0;
    int streams = 1;
    int coupled = 0;
    unsigned char mapping[255] = {0, 1};
};

// The header must hold at least 19 bytes, and 21 plus one per channel when byte 18 is nonzero.
Head ReadHead(const Bytes& bytes) {
    Head head;
    head.channels = bytes[9];
    head.preSkip = bytes[10] | (bytes[11] << 8);
    // The cast restores the sign: bytes 0x00 0xFF make 0xFF00, which is -256, or -1 dB in Q7.8.
    head.gain = static_cast<int16_t>(bytes[16] | (bytes[17] << 8));
    // Without a mapping table there is one stream: mono has 0 coupled streams, stereo 1, and the
    // default mapping 0, 1 serves both.
    head.coupled = head.channels - 1;
    if (bytes[18] != 0) {
        head.streams = bytes[19];
        head.coupled = bytes[20];
        for (int c = 0; c < head.channels; ++c) head.mapping[c] = bytes[21 + static_cast<size_t>(c)];
    }
    return head;
}

}  // namespace

Decoded Decode(const Bytes& bytes, const std::vector<PacketRecord>& blocks, bool withPreSkip) {
    Decoded decoded;
    const Head head = ReadHead(bytes);
    int error = 0;
    OpusMSDecoder* decoder = opus_multistream_decoder_create(kRate, head.channels, head.streams, head.coupled,
                                                             head.mapping, &error);
    if (decoder == nullptr) {
        ADD_FAILURE() << "libopus refused the header: " << error;
        return decoded;
    }
    // Set before the first packet, because the decoder applies the gain to its output as it
    // decodes.
    opus_multistream_decoder_ctl(decoder, OPUS_SET_GAIN(head.gain));
    decoded.channels = static_cast<uint32_t>(head.channels);
    decoded.preSkip = static_cast<uint32_t>(head.preSkip);
    // 5760 samples per channel are 120 ms at 48 kHz, the longest an Opus packet can last.
    std::vector<float> pcm(5760 * static_cast<size_t>(head.channels));
    for (const PacketRecord& block : blocks) {
        for (size_t i = 0; i < block.frames.size(); ++i) {
            const Bytes& packet = block.frames[i];
            int samples = opus_multistream_decode_float(decoder, packet.data(), static_cast<opus_int32>(packet.size()),
                                                        pcm.data(), 5760, 0);
            if (samples < 0) {
                ADD_FAILURE() << "the reference could not decode a packet: " << samples;
                continue;
            }
            // The padding belongs to the block, so only its last packet is shortened: 13500000 ns
            // are 648 samples, which leaves 312 of 960. Padding longer than the packet leaves
            // none.
            if (i + 1 == block.frames.size() && block.hasDiscardPadding && block.discardPadding > 0) {
                const auto trimmed = static_cast<int>(std::llround(static_cast<double>(block.discardPadding) * kRate / 1e9));
                samples = trimmed >= samples ? 0 : samples - trimmed;
            }
            decoded.floats.insert(decoded.floats.end(), pcm.begin(), pcm.begin() + samples * head.channels);
        }
    }
    opus_multistream_decoder_destroy(decoder);
    // The pre-skip is cut after decoding, since those packets still have to pass through the
    // decoder to settle its state. It may span several packets, and the cut stops at the end of a
    // shorter decode.
    const size_t skipped = withPreSkip ? static_cast<size_t>(head.preSkip) * static_cast<size_t>(head.channels) : 0;
    decoded.floats.erase(decoded.floats.begin(),
                         decoded.floats.begin() + static_cast<std::ptrdiff_t>(std::min(skipped, decoded.floats.size())));
    decoded.samples.resize(decoded.floats.size());
    ConvertInterleavedToInt16(decoded.floats.data(), decoded.samples.data(), decoded.floats.size());
    return decoded;
}

namespace {

// Reads the durations from the packets without decoding them; an empty or invalid packet counts as
// 0. DiscardPadding is not taken off here.
uint64_t BlockSamples(const PacketRecord& block) {
    uint64_t samples = 0;
    for (const Bytes& packet : block.frames) {
        const int stated = packet.empty() ? 0 : opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()), kRate);
        samples += stated > 0 ? static_cast<uint64_t>(stated) : 0;
    }
    return samples;
}

// Times within the CodecDelay become 0, as the unsigned subtraction would wrap.
uint64_t MediaTime(const Track& track, uint64_t blockTime) {
    return blockTime > track.codecDelay ? blockTime - track.codecDelay : 0;
}

}  // namespace

Landing FirstSampleFrom(const Track& track, uint64_t blockTime) {
    Landing landing;
    uint64_t before = 0;
    for (const PacketRecord& block : track.blocks) {
        const uint64_t samples = BlockSamples(block);
        // Rounding up keeps the sample from lying before `blockTime`. With 960-sample blocks at 0
        // and 20 ms, 25 ms skips 240 samples of the second: index 960 + 240 = 1200. A time exactly
        // at a block's end moves on to the next block, and one in a gap before a block takes its
        // first sample.
        const uint64_t skip = blockTime > block.timestamp ? NsToSamplesRoundingUp(blockTime - block.timestamp, kRate) : 0;
        if (skip < samples) {
            landing.index = before + skip;
            landing.time = MediaTime(track, block.timestamp + SamplesToNs(skip, kRate));
            return landing;
        }
        before += samples;
    }
    ADD_FAILURE() << "no sample at or after " << blockTime;
    return landing;
}

uint64_t StartTime(const Track& track, uint32_t preSkip) {
    uint64_t before = 0;
    for (const PacketRecord& block : track.blocks) {
        const uint64_t samples = BlockSamples(block);
        // The pre-skip can reach past the first block: with 120-sample blocks, sample 312 is 72
        // samples into the third. If it reaches past them all, the result is 0.
        if (preSkip < before + samples) return MediaTime(track, block.timestamp + SamplesToNs(preSkip - before, kRate));
        before += samples;
    }
    return 0;
}

Track Encode(uint32_t channels, const std::vector<uint32_t>& packetSamples) {
    Track track;
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(kRate, static_cast<int>(channels), OPUS_APPLICATION_AUDIO, &error);
    if (encoder == nullptr) {
        ADD_FAILURE() << "libopus refused to make an encoder: " << error;
        return track;
    }
    opus_int32 lookahead = 0;
    opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead));
    // The encoder's lookahead serves as pre-skip here and, in nanoseconds, as CodecDelay below, so
    // the two agree. Numbers are little-endian: 0x80 0xBB 0 0 is 48000.
    track.head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, static_cast<uint8_t>(channels),
                  static_cast<uint8_t>(lookahead & 0xFF), static_cast<uint8_t>(lookahead >> 8), 0x80, 0xBB, 0, 0, 0, 0, 0};
    track.channels = channels;
    track.codecDelay = SamplesToNs(static_cast<uint64_t>(lookahead), kRate);
    uint64_t done = 0;
    std::vector<float> pcm;
    std::vector<unsigned char> packet(4000);
    for (uint32_t samples : packetSamples) {
        pcm.resize(uint64_t{samples} * channels);
        // The phase runs on from `done`, so the tones (400 Hz, then 600 Hz for a second channel)
        // continue smoothly across packets.
        for (uint32_t s = 0; s < samples; ++s)
            for (uint32_t c = 0; c < channels; ++c)
                pcm[s * channels + c] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * (400.0 + 200.0 * c) *
                                                                            static_cast<double>(done + s) / kRate));
        const int bytes = opus_encode_float(encoder, pcm.data(), static_cast<int>(samples), packet.data(),
                                            static_cast<opus_int32>(packet.size()));
        if (bytes < 0) {
            ADD_FAILURE() << "libopus could not encode " << samples << " samples: " << bytes;
            break;
        }
        PacketRecord block;
        // Taken from the running total, so rounding does not add up over the blocks.
        block.timestamp = SamplesToNs(done, kRate);
        block.frames.emplace_back(packet.begin(), packet.begin() + bytes);
        track.blocks.push_back(std::move(block));
        done += samples;
    }
    opus_encoder_destroy(encoder);
    track.found = !track.blocks.empty();
    return track;
}

// Changes the header bytes only; a Track's `codecDelay` keeps its value. The header must hold at
// least 18 bytes.
Bytes WithPreSkipAndGain(const Bytes& head, uint16_t preSkip, int16_t gain) {
    Bytes changed = head;
    changed[10] = static_cast<uint8_t>(preSkip & 0xFF);
    changed[11] = static_cast<uint8_t>(preSkip >> 8);
    const auto bits = static_cast<uint16_t>(gain);
    changed[16] = static_cast<uint8_t>(bits & 0xFF);
    changed[17] = static_cast<uint8_t>(bits >> 8);
    return changed;
}

}  // namespace OpusReference
