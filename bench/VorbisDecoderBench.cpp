// Vorbis decoding speed: seconds of audio decoded per second of wall time, unpaced, from the
// fixtures' Vorbis tracks. Each run makes a decoder through the factory, queues every block of
// the track at once and takes the PCM frames as fast as they come, as a sink would without a
// device behind it; set-up and teardown are part of the time.
#include <benchmark/benchmark.h>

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

// One packet's worth of audio. Lacing can put several frames into one packet, and they share its
// single timestamp, which nestegg gives in nanoseconds.
struct TrackBlock {
    uint64_t timestamp;
    std::vector<Bytes> frames;
};

struct VorbisTrack {
    uint32_t channels = 0;
    uint32_t rate = 0;
    std::vector<Bytes> headers;
    std::vector<TrackBlock> blocks;
};

// Copies the headers and every block of the file's Vorbis track into memory, so that file access
// and demuxing stay out of the timed loop. Without such a track the result stays empty, which
// DecodeTrack checks for.
VorbisTrack LoadVorbisTrack(const std::string& path) {
    VorbisTrack track;
    NesteggFileInMemory file(path);
    nestegg* context = file.context();
    const int found = file.FirstTrackOf(NESTEGG_CODEC_VORBIS);
    if (found < 0) return track;
    const auto t = static_cast<unsigned int>(found);
    nestegg_audio_params params{};
    nestegg_track_audio_params(context, t, &params);
    track.channels = params.channels;
    track.rate = static_cast<uint32_t>(params.rate);
    unsigned int items = 0;
    nestegg_track_codec_data_count(context, t, &items);
    for (unsigned int item = 0; item < items; ++item) {
        unsigned char* data = nullptr;
        size_t length = 0;
        // The pointer refers to memory the nestegg context owns, so the bytes are copied before
        // the file goes out of scope.
        if (nestegg_track_codec_data(context, t, item, &data, &length) == 0)
            track.headers.emplace_back(data, data + length);
    }
    nestegg_packet* packet = nullptr;
    // nestegg answers 1 for a packet, 0 at the end and a negative value on error. Both of the
    // latter end the loop, so the blocks read before an error are kept.
    while (nestegg_read_packet(context, &packet) == 1) {
        unsigned int packetTrack = 0;
        nestegg_packet_track(packet, &packetTrack);
        if (packetTrack == t) {
            TrackBlock block;
            nestegg_packet_tstamp(packet, &block.timestamp);
            unsigned int frames = 0;
            nestegg_packet_count(packet, &frames);
            for (unsigned int i = 0; i < frames; ++i) {
                unsigned char* data = nullptr;
                size_t length = 0;
                if (nestegg_packet_data(packet, i, &data, &length) == 0)
                    block.frames.emplace_back(data, data + length);
            }
            track.blocks.push_back(std::move(block));
        }
        // Every packet read is the caller's to free, including those of other tracks. The block
        // above holds copies, not pointers into the packet.
        nestegg_free_packet(packet);
    }
    return track;
}

// A queued block that refers to the loaded track's bytes.
class BorrowedBlock : public IEncodedFrame {
public:
    // Keeps a reference only, so the TrackBlock must outlive this object. DecodeTrack keeps its
    // track const and declares it outside the loop, so no block moves or dies while queued.
    explicit BorrowedBlock(const TrackBlock& block) : m_block(block) {}
    uint32_t GetFrameCount() const override { return static_cast<uint32_t>(m_block.frames.size()); }
    uint64_t GetTimestamp() const override { return m_block.timestamp; }
    bool IsMarker() const override { return false; }
    // Hands out a pointer into the track's own bytes. An index past the last frame answers false
    // and leaves both outputs untouched.
    bool GetFrameData(uint32_t index, const uint8_t** data, uint32_t* size) const override {
        if (index >= m_block.frames.size()) return false;
        *data = m_block.frames[index].data();
        *size = static_cast<uint32_t>(m_block.frames[index].size());
        return true;
    }
    bool GetAdditionalData(const uint8_t**, uint32_t*) const override { return false; }
    bool IsBeforeSeekTarget() const override { return false; }

private:
    const TrackBlock& m_block;
};

void FillMetadata(AudioMetadata& metadata, const VorbisTrack& track) {
    metadata.codec = AudioCodecVorbis;
    metadata.channels = track.channels;
    metadata.bitDepth = 16;
    metadata.sampleRate = track.rate;
    for (size_t i = 0; i < track.headers.size() && i < AudioMetadata::kCodecDataCount; ++i) {
        // The extra byte keeps the request above zero for an empty header; the size given to Adopt
        // leaves it out.
        auto* copy = static_cast<uint8_t*>(
            NOXMallocWithTracking(track.headers[i].size() + 1, "VorbisDecoderBench/codecData", __FILE__, __LINE__));
        std::memcpy(copy, track.headers[i].data(), track.headers[i].size());
        metadata.codecData[i].Adopt(copy, static_cast<uint32_t>(track.headers[i].size()));
    }
}

void DecodeTrack(benchmark::State& state, const char* fixture) {
    const VorbisTrack track = LoadVorbisTrack(std::string(VP_MEDIA_DIR) + "/" + fixture);
    // A Vorbis stream has exactly three header packets (identification, comment, setup), and a
    // decoder cannot start without them.
    if (track.blocks.empty() || track.headers.size() != 3) {
        state.SkipWithError("fixture has no Vorbis track");
        return;
    }
    AudioMetadata metadata;
    FillMetadata(metadata, track);
    uint64_t sampleFrames = 0;
    for (auto _ : state) {
        // Has no count limit because the whole track is pushed before the first PCM frame is
        // taken. Declared before the decoder, which is given its address, so it is destroyed after
        // it.
        FrameQueue<IEncodedFrame> input{CountLimit{CountLimit::kUnlimited}};
        NoxTrackedPtr<IAudioDecoder> decoder(CreateAudioDecoder(&metadata, &input));
        if (!decoder || decoder->GetError() != 0) {
            state.SkipWithError("decoder refused the track");
            return;
        }
        for (const TrackBlock& block : track.blocks)
            input.Push(NOX_NEW(BorrowedBlock, "VorbisDecoderBench/block", block));
        input.Finish();
        FrameQueue<PcmFrame>& output = *decoder->GetFrameQueue();
        while (FramePtr<PcmFrame> frame = output.Pop()) sampleFrames += frame->samples;
    }
    // The count runs over all iterations and is per channel. Ten runs over 20 s at 44,100 Hz give
    // 8,820,000 frames, so 200 s here and 20 s in audio_s.
    const double audioSeconds = static_cast<double>(sampleFrames) / track.rate;
    state.counters["audio_s_per_s"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    state.counters["audio_s"] = audioSeconds / static_cast<double>(state.iterations());
}

}  // namespace

// With real time, the rate counter divides by wall time instead of this thread's CPU time.
BENCHMARK_CAPTURE(DecodeTrack, stereo_44k_20s, "long_vp8_vorbis.webm")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeTrack, stereo_44k_2s, "vp8_vorbis.webm")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeTrack, mono_48k_2s, "vp9_vorbis.webm")->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
