// Opus decoding speed through the module's decoder against a plain loop that calls libopus on
// the same packets, in one run: each iteration decodes the track both ways, alternately, so that
// a load on the machine falls on both alike. The decoder is made through the factory, gets every
// block of the track at once and its PCM frames are taken as fast as they come, as a sink would
// without a device behind it; set-up and teardown are part of its time, the queueing of the
// packets (the parser's work) is not. The plain loop decodes
// into one float buffer and does nothing else. `ratio` is the decoder's speed over the loop's in
// wall time; `cpu_ratio` the same in processor time of the whole process (both of the decoder's
// threads), which a machine busy with other work leaves as it is: on a loaded machine every
// hand-over between the decoder's thread and the consumer waits for a time slice, which costs
// wall time but no work.
#include <benchmark/benchmark.h>
#include <opus/opus_multistream.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FrameQueue.h"
#include "IAudioDecoder.h"
#include "IEncodedFrame.h"
#include "Metadata.h"
#include "NOXMemory.h"
#include "NesteggFileInMemory.h"
#include "nestegg.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The fixtures are a few seconds long: their packets are played this many times over.
constexpr int kRepeats = 20;
constexpr uint64_t kPacketNs = 20000000;

struct OpusTrack {
    uint32_t channels = 0;
    Bytes head;
    std::vector<Bytes> packets;
};

OpusTrack LoadOpusTrack(const std::string& path) {
    OpusTrack track;
    NesteggFileInMemory file(path);
    nestegg* context = file.context();
    const int found = file.FirstTrackOf(NESTEGG_CODEC_OPUS);
    if (found < 0) return track;
    const auto t = static_cast<unsigned int>(found);
    nestegg_audio_params params{};
    nestegg_track_audio_params(context, t, &params);
    track.channels = params.channels;
    unsigned char* data = nullptr;
    size_t length = 0;
    if (nestegg_track_codec_data(context, t, 0, &data, &length) == 0) track.head.assign(data, data + length);
    nestegg_packet* packet = nullptr;
    while (nestegg_read_packet(context, &packet) == 1) {
        unsigned int packetTrack = 0;
        nestegg_packet_track(packet, &packetTrack);
        if (packetTrack == t && nestegg_packet_data(packet, 0, &data, &length) == 0)
            track.packets.emplace_back(data, data + length);
        nestegg_free_packet(packet);
    }
    return track;
}

class BorrowedPacket : public IEncodedFrame {
public:
    BorrowedPacket(const Bytes& packet, uint64_t timestamp) : m_packet(packet), m_timestamp(timestamp) {}
    uint32_t GetFrameCount() const override { return 1; }
    uint64_t GetTimestamp() const override { return m_timestamp; }
    bool IsMarker() const override { return false; }
    bool GetFrameData(uint32_t index, const uint8_t** data, uint32_t* size) const override {
        if (index != 0) return false;
        *data = m_packet.data();
        *size = static_cast<uint32_t>(m_packet.size());
        return true;
    }
    bool GetAdditionalData(const uint8_t**, uint32_t*) const override { return false; }
    bool IsBeforeSeekTarget() const override { return false; }

private:
    const Bytes& m_packet;
    uint64_t m_timestamp;
};

// The plain loop's decoder: the header's layout, read here on its own.
OpusMSDecoder* CreatePlainDecoder(const Bytes& head) {
    const int channels = head[9];
    unsigned char mapping[8] = {0, 1};
    int streams = 1;
    int coupled = channels - 1;
    if (head[18] != 0) {
        streams = head[19];
        coupled = head[20];
        std::memcpy(mapping, head.data() + 21, static_cast<size_t>(channels));
    }
    int error = 0;
    OpusMSDecoder* decoder = opus_multistream_decoder_create(48000, channels, streams, coupled, mapping, &error);
    if (decoder != nullptr) opus_multistream_decoder_ctl(decoder, OPUS_SET_GAIN(static_cast<int16_t>(head[16] | (head[17] << 8))));
    return decoder;
}

uint64_t PlainLoop(const OpusTrack& track, std::vector<float>& pcm) {
    OpusMSDecoder* decoder = CreatePlainDecoder(track.head);
    uint64_t samples = 0;
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
        for (const Bytes& packet : track.packets) {
            const int decoded = opus_multistream_decode_float(decoder, packet.data(), static_cast<opus_int32>(packet.size()),
                                                              pcm.data(), 5760, 0);
            if (decoded > 0) samples += static_cast<uint64_t>(decoded);
        }
    }
    opus_multistream_decoder_destroy(decoder);
    benchmark::DoNotOptimize(pcm.data());
    return samples;
}

// The packets are queued before the decoder is made, as the plain loop has them at hand too;
// `elapsed` runs from the decoder's making to its teardown.
uint64_t ThroughTheDecoder(const OpusTrack& track, const AudioMetadata& metadata, Clock::duration& elapsed) {
    FrameQueue<IEncodedFrame> input{CountLimit{CountLimit::kUnlimited}};
    uint64_t time = 0;
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
        for (const Bytes& packet : track.packets) {
            input.Push(NOX_NEW(BorrowedPacket, "OpusDecoderBench/packet", packet, time));
            time += kPacketNs;
        }
    }
    input.Finish();
    const auto start = Clock::now();
    uint64_t samples = 0;
    {
        NoxTrackedPtr<IAudioDecoder> decoder(CreateAudioDecoder(&metadata, &input));
        if (!decoder || decoder->GetError() != 0) return 0;
        FrameQueue<PcmFrame>& output = *decoder->GetFrameQueue();
        while (FramePtr<PcmFrame> frame = output.Pop()) samples += frame->samples;
    }
    elapsed = Clock::now() - start;
    return samples;
}

void FillMetadata(AudioMetadata& metadata, const OpusTrack& track) {
    metadata.codec = AudioCodecOpus;
    metadata.channels = track.channels;
    metadata.bitDepth = 16;
    metadata.sampleRate = 48000;
    auto* copy = static_cast<uint8_t*>(
        NOXMallocWithTracking(track.head.size(), "OpusDecoderBench/codecData", __FILE__, __LINE__));
    std::memcpy(copy, track.head.data(), track.head.size());
    metadata.codecData[0].Adopt(copy, static_cast<uint32_t>(track.head.size()));
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

void DecodeTrack(benchmark::State& state, const char* fixture) {
    const OpusTrack track = LoadOpusTrack(std::string(VP_MEDIA_DIR) + "/" + fixture);
    if (track.packets.empty() || track.head.size() < 19) {
        state.SkipWithError("fixture has no Opus track");
        return;
    }
    AudioMetadata metadata;
    FillMetadata(metadata, track);
    std::vector<float> pcm(5760 * static_cast<size_t>(track.channels));
    double plainSeconds = 0.0;
    double decoderSeconds = 0.0;
    double plainCpuSeconds = 0.0;
    double decoderCpuSeconds = 0.0;
    uint64_t plainSamples = 0;
    uint64_t decoderSamples = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const std::clock_t cpuStart = std::clock();
        plainSamples += PlainLoop(track, pcm);
        const std::clock_t cpuMiddle = std::clock();
        plainSeconds += Seconds(Clock::now() - start);
        Clock::duration elapsed{};
        decoderSamples += ThroughTheDecoder(track, metadata, elapsed);
        decoderCpuSeconds += static_cast<double>(std::clock() - cpuMiddle) / CLOCKS_PER_SEC;
        plainCpuSeconds += static_cast<double>(cpuMiddle - cpuStart) / CLOCKS_PER_SEC;
        decoderSeconds += Seconds(elapsed);
        state.SetIterationTime(Seconds(elapsed));
    }
    const double plainRate = static_cast<double>(plainSamples) / 48000.0 / plainSeconds;
    const double decoderRate = static_cast<double>(decoderSamples) / 48000.0 / decoderSeconds;
    state.counters["decoder_audio_s_per_s"] = decoderRate;
    state.counters["plain_audio_s_per_s"] = plainRate;
    state.counters["ratio"] = decoderRate / plainRate;
    // Per audio second, so that the two passes' sample counts need not be the same.
    state.counters["cpu_ratio"] = (plainCpuSeconds / static_cast<double>(plainSamples)) /
                                  (decoderCpuSeconds / static_cast<double>(decoderSamples));
}

}  // namespace

BENCHMARK_CAPTURE(DecodeTrack, stereo_96k, "vp8_opus.webm")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeTrack, mono_48k, "audio_only_opus.webm")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeTrack, surround_256k, "surround_opus.webm")->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
