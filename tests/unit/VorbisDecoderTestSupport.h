// What the Vorbis decoder tests share: Vorbis streams made here with libvorbis's encoder, an
// in-memory encoded frame (laced blocks, seek markers, blocks before a seek target), and a rig
// that plays the parser's and the controller's part around one decoder.
#pragma once

#include <gtest/gtest.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AudioDecoderBase.h"
#include "AudioTime.h"
#include "FrameQueue.h"
#include "IAudioDecoder.h"
#include "IEncodedFrame.h"
#include "Metadata.h"
#include "NOXMemory.h"
#include "NesteggTestSupport.h"
#include "TestBlock.h"
#include "TestSupport.h"
#include "VireTime.h"
#include "nestegg.h"

namespace VorbisTest {

using TestSupport::TestBlock;

using Bytes = std::vector<uint8_t>;

struct VorbisStream {
    uint32_t channels = 0;
    uint32_t rate = 0;
    Bytes headers[3];             // identification, comment, setup
    std::vector<Bytes> packets;   // audio packets in stream order
};

// value(channel, sample index) in -1 … 1.
using Signal = std::function<float(uint32_t, uint64_t)>;

// A distinct tone per channel, each at its own level, so that swapped or mixed channels show.
inline Signal ChannelTones(uint32_t rate) {
    return [rate](uint32_t channel, uint64_t index) {
        const double t = static_cast<double>(index) / rate;
        const double level = 0.12 * (channel + 1);
        return static_cast<float>(level * std::sin(2.0 * M_PI * (300.0 + 110.0 * channel) * t));
    };
}

inline Bytes CopyPacket(const ogg_packet& packet) {
    return Bytes(packet.packet, packet.packet + packet.bytes);
}

inline VorbisStream EncodeVorbis(uint32_t channels, uint32_t rate, uint64_t frames, const Signal& signal,
                                 float quality = 0.1f) {
    VorbisStream stream;
    stream.channels = channels;
    stream.rate = rate;
    vorbis_info info;
    vorbis_info_init(&info);
    if (vorbis_encode_init_vbr(&info, static_cast<long>(channels), static_cast<long>(rate), quality) != 0) {
        ADD_FAILURE() << "vorbisenc refused " << channels << " channels at " << rate;
        vorbis_info_clear(&info);
        return stream;
    }
    vorbis_comment comment;
    vorbis_comment_init(&comment);
    vorbis_dsp_state dsp;
    vorbis_analysis_init(&dsp, &info);
    vorbis_block block;
    vorbis_block_init(&dsp, &block);
    ogg_packet identification, commentHeader, setup;
    vorbis_analysis_headerout(&dsp, &comment, &identification, &commentHeader, &setup);
    stream.headers[0] = CopyPacket(identification);
    stream.headers[1] = CopyPacket(commentHeader);
    stream.headers[2] = CopyPacket(setup);

    auto collectPackets = [&] {
        while (vorbis_analysis_blockout(&dsp, &block) == 1) {
            vorbis_analysis(&block, nullptr);
            vorbis_bitrate_addblock(&block);
            ogg_packet packet;
            while (vorbis_bitrate_flushpacket(&dsp, &packet) == 1) stream.packets.push_back(CopyPacket(packet));
        }
    };
    constexpr uint64_t kChunk = 1024;
    for (uint64_t done = 0; done < frames;) {
        const uint64_t count = frames - done < kChunk ? frames - done : kChunk;
        float** buffer = vorbis_analysis_buffer(&dsp, static_cast<int>(count));
        for (uint32_t c = 0; c < channels; ++c)
            for (uint64_t s = 0; s < count; ++s) buffer[c][s] = signal(c, done + s);
        vorbis_analysis_wrote(&dsp, static_cast<int>(count));
        collectPackets();
        done += count;
    }
    vorbis_analysis_wrote(&dsp, 0);
    collectPackets();

    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    return stream;
}

inline void SetCodecData(CodecInitializationData& entry, const Bytes& bytes) {
    auto* copy = static_cast<uint8_t*>(
        NOXMallocWithTracking(bytes.empty() ? 1 : bytes.size(), "VorbisTest/codecData", __FILE__, __LINE__));
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    entry.Adopt(copy, static_cast<uint32_t>(bytes.size()));
}

// What the parser would publish for the stream; `headerCount` below 3 leaves entries empty.
inline void FillMetadata(AudioMetadata& metadata, const VorbisStream& stream, int headerCount = 3) {
    metadata.codec = AudioCodecVorbis;
    metadata.channels = stream.channels;
    metadata.bitDepth = 16;
    metadata.sampleRate = stream.rate;
    for (int i = 0; i < AudioMetadata::kCodecDataCount; ++i) {
        if (i < headerCount)
            SetCodecData(metadata.codecData[i], stream.headers[i]);
        else
            metadata.codecData[i].Reset();
    }
}

// The fixture's Vorbis track as the parser would hand it over: its metadata, and its blocks
// with their lacing and timestamps.
struct FixtureAudioTrack {
    bool found = false;
    uint32_t channels = 0;
    uint32_t rate = 0;
    std::vector<Bytes> headers;
    std::vector<PacketRecord> blocks;
};

inline FixtureAudioTrack ReadFixtureAudioTrack(const std::string& path) {
    FixtureAudioTrack track;
    NesteggFile file(MemoryStream::LoadFile(path));
    if (!file.Opened()) return track;
    unsigned int count = 0;
    nestegg_track_count(file.context, &count);
    unsigned int audio = count;
    for (unsigned int i = 0; i < count && audio == count; ++i)
        if (nestegg_track_type(file.context, i) == NESTEGG_TRACK_AUDIO &&
            nestegg_track_codec_id(file.context, i) == NESTEGG_CODEC_VORBIS)
            audio = i;
    if (audio == count) return track;
    nestegg_audio_params params{};
    unsigned int items = 0;
    if (nestegg_track_audio_params(file.context, audio, &params) != 0 ||
        nestegg_track_codec_data_count(file.context, audio, &items) != 0)
        return track;
    for (unsigned int item = 0; item < items; ++item) {
        unsigned char* data = nullptr;
        size_t length = 0;
        if (nestegg_track_codec_data(file.context, audio, item, &data, &length) == 0)
            track.headers.emplace_back(data, data + length);
    }
    for (PacketRecord& record : ReadPackets(file.context))
        if (record.track == audio) track.blocks.push_back(std::move(record));
    track.found = true;
    track.channels = params.channels;
    track.rate = static_cast<uint32_t>(params.rate);
    return track;
}

inline void FillMetadata(AudioMetadata& metadata, const FixtureAudioTrack& track) {
    metadata.codec = AudioCodecVorbis;
    metadata.channels = track.channels;
    metadata.bitDepth = 16;
    metadata.sampleRate = track.rate;
    for (size_t i = 0; i < AudioMetadata::kCodecDataCount; ++i) {
        if (i < track.headers.size())
            SetCodecData(metadata.codecData[i], track.headers[i]);
        else
            metadata.codecData[i].Reset();
    }
}

inline IEncodedFrame* Block(uint64_t timestamp, std::vector<Bytes> frames, bool beforeSeekTarget = false) {
    TestBlock* block = NOX_NEW(TestBlock, "VorbisTest/TestBlock", timestamp, std::move(frames), false);
    return beforeSeekTarget ? block->BeforeSeekTarget() : block;
}

inline IEncodedFrame* SeekMarker(uint64_t timestamp) {
    return NOX_NEW(TestBlock, "VorbisTest/TestBlock", timestamp, std::vector<Bytes>{}, true);
}

// Distinct, increasing block times.
inline uint64_t PacketTime(size_t index) { return 5000000000ull + index * 23000000ull; }

// One output frame, copied so that the frame itself can go back to the pool at once.
struct Chunk {
    uint64_t timestamp = 0;
    uint32_t samples = 0;
    uint32_t channels = 0;
    std::vector<int16_t> data;
    const PcmFrame* frame = nullptr;  // identity only; never dereferenced

    bool IsTimeMarker() const { return samples == 0 && channels == 0; }
};

inline Chunk CopyChunk(const PcmFrame& frame) {
    Chunk chunk;
    chunk.timestamp = frame.timestamp;
    chunk.samples = frame.samples;
    chunk.channels = frame.channels;
    chunk.data.assign(frame.data, frame.data + uint64_t{frame.samples} * frame.channels);
    chunk.frame = &frame;
    return chunk;
}

// Guards against a hang only; every wait normally ends in milliseconds.
constexpr uint32_t kHangGuardMs = 60000;

// Waits until `done()` holds; false when the guard ran out.
inline bool WaitUntil(const std::function<bool()>& done) {
    for (uint32_t waited = 0; waited < kHangGuardMs; ++waited) {
        if (done()) return true;
        NoxThreadSleep(1);
    }
    return done();
}

// The parser's audio packet queue and the controller's view of one decoder made by the factory.
class DecoderRig {
public:
    explicit DecoderRig(const VorbisStream& stream, int headerCount = 3) {
        FillMetadata(metadata, stream, headerCount);
        Create();
    }
    DecoderRig() = default;

    // The controller's teardown: the parser stops (its queue is finished) before the decoder goes.
    ~DecoderRig() {
        input.Finish();
        decoder.reset();
    }

    void Create() { decoder.reset(CreateAudioDecoder(&metadata, &input)); }

    FrameQueue<PcmFrame>& Output() { return *decoder->GetFrameQueue(); }

    // One block per packet, all at once: the decoder, which takes the input's lock to look at it,
    // sees them together, so where its output frames end does not depend on how fast they come.
    // (The input is unlimited: the pushes never wait while the lock is held.)
    void PushPackets(const VorbisStream& stream, size_t first, size_t end, size_t beforeTargetEnd = 0) {
        ScopedLock lock(input.GetMutex());
        for (size_t i = first; i < end && i < stream.packets.size(); ++i)
            input.Push(Block(PacketTime(i), {stream.packets[i]}, i < beforeTargetEnd));
    }

    // A seek as the parser performs it: its queue emptied, a marker carrying the target (block
    // `target`'s time, or block `first`'s without one), then the blocks from `first` on (those
    // below `target` flagged as before the seek target), all at once. Returns
    // once the decoder has taken the marker: an output finished before is open again, and the
    // input is left open so that it cannot finish again before the caller says so.
    void Seek(const VorbisStream& stream, size_t first, size_t end, size_t target = 0) {
        {
            ScopedLock lock(input.GetMutex());
            input.Flush();
            input.Push(SeekMarker(PacketTime(target > first ? target : first)));
            PushPackets(stream, first, end, target);
        }
        if (!WaitUntil([this] { return !Output().IsFinished(); })) ADD_FAILURE() << "the seek marker was not taken";
    }

    bool WaitForOutputFinished() {
        return WaitUntil([this] { return Output().IsFinished(); });
    }

    // Everything in the output queue once the decoder has finished it; frames go back at once.
    std::vector<Chunk> DrainFinishedOutput() {
        std::vector<Chunk> chunks;
        if (!WaitForOutputFinished()) {
            ADD_FAILURE() << "the decoder never finished its output";
            return chunks;
        }
        while (FramePtr<PcmFrame> frame = Output().TakeFront()) chunks.push_back(CopyChunk(*frame));
        return chunks;
    }

    // Pops one frame as the sink would, waiting for it; empty at the end of the output.
    FramePtr<PcmFrame> PopGuarded() {
        FramePtr<PcmFrame> frame;
        bool ended = false;
        const bool arrived = WaitUntil([&] {
            frame = Output().TakeFront();
            if (frame) return true;
            ended = Output().IsFinished() && Output().GetCount() == 0;
            return ended;
        });
        if (!arrived) ADD_FAILURE() << "no output frame arrived";
        return frame;
    }

    AudioMetadata metadata;
    FrameQueue<IEncodedFrame> input{CountLimit{CountLimit::kUnlimited}};
    NoxTrackedPtr<IAudioDecoder> decoder;
};

// A plain libvorbis decode of the packets, for comparisons between two ways of feeding them;
// `packetSamples` gets the samples per channel that each packet completes.
inline std::vector<float> ReferenceFloatDecode(const VorbisStream& stream,
                                               std::vector<uint64_t>* packetSamples = nullptr) {
    std::vector<float> interleaved;
    vorbis_info info;
    vorbis_comment comment;
    vorbis_info_init(&info);
    vorbis_comment_init(&comment);
    for (int i = 0; i < 3; ++i) {
        ogg_packet packet{};
        packet.packet = const_cast<unsigned char*>(stream.headers[i].data());
        packet.bytes = static_cast<long>(stream.headers[i].size());
        packet.b_o_s = i == 0;
        packet.packetno = i;
        EXPECT_EQ(vorbis_synthesis_headerin(&info, &comment, &packet), 0);
    }
    vorbis_dsp_state dsp;
    vorbis_block block;
    vorbis_synthesis_init(&dsp, &info);
    vorbis_block_init(&dsp, &block);
    int64_t number = 3;
    for (const Bytes& bytes : stream.packets) {
        ogg_packet packet{};
        packet.packet = const_cast<unsigned char*>(bytes.data());
        packet.bytes = static_cast<long>(bytes.size());
        packet.granulepos = -1;
        packet.packetno = number++;
        if (packetSamples != nullptr) packetSamples->push_back(0);
        if (vorbis_synthesis(&block, &packet) != 0 || vorbis_synthesis_blockin(&dsp, &block) != 0) continue;
        float** pcm = nullptr;
        int ready;
        while ((ready = vorbis_synthesis_pcmout(&dsp, &pcm)) > 0) {
            for (int s = 0; s < ready; ++s)
                for (int c = 0; c < info.channels; ++c) interleaved.push_back(pcm[c][s]);
            vorbis_synthesis_read(&dsp, ready);
            if (packetSamples != nullptr) packetSamples->back() += static_cast<uint64_t>(ready);
        }
    }
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    return interleaved;
}

// When each delivered sample is due by the decoder's rule: its block's time plus its place
// among the samples that the block's packets complete.
class SampleTimes {
public:
    explicit SampleTimes(uint32_t rate) : m_rate(rate) {}

    // The next block delivered: its time and the samples per channel its packets complete.
    void AddBlock(uint64_t time, uint64_t samples) {
        if (samples == 0) return;
        m_blocks.push_back({m_total, time});
        m_total += samples;
    }
    uint64_t Total() const { return m_total; }
    uint64_t TimeOf(uint64_t index) const {
        size_t b = 0;
        while (b + 1 < m_blocks.size() && m_blocks[b + 1].first <= index) ++b;
        return m_blocks[b].time + SamplesToNs(index - m_blocks[b].first, m_rate);
    }

private:
    struct Start {
        uint64_t first;  // index of its first sample among those delivered
        uint64_t time;
    };
    uint32_t m_rate;
    uint64_t m_total = 0;
    std::vector<Start> m_blocks;
};

// One block per packet at PacketTime, packets [first, end).
inline SampleTimes PacketTimes(uint32_t rate, const std::vector<uint64_t>& packetSamples, size_t first, size_t end) {
    SampleTimes times(rate);
    for (size_t i = first; i < end && i < packetSamples.size(); ++i) times.AddBlock(PacketTime(i), packetSamples[i]);
    return times;
}

// The times of the samples of a fixture's track, from a plain decode of its packets.
inline SampleTimes TrackSampleTimes(const FixtureAudioTrack& track) {
    VorbisStream stream;
    stream.channels = track.channels;
    stream.rate = track.rate;
    for (size_t i = 0; i < 3 && i < track.headers.size(); ++i) stream.headers[i] = track.headers[i];
    for (const PacketRecord& block : track.blocks)
        stream.packets.insert(stream.packets.end(), block.frames.begin(), block.frames.end());
    std::vector<uint64_t> packetSamples;
    ReferenceFloatDecode(stream, &packetSamples);
    SampleTimes times(track.rate);
    size_t packet = 0;
    for (const PacketRecord& block : track.blocks) {
        uint64_t samples = 0;
        for (size_t i = 0; i < block.frames.size() && packet < packetSamples.size(); ++i) samples += packetSamples[packet++];
        times.AddBlock(block.timestamp, samples);
    }
    return times;
}

// Every sample frame holds at most a frame's worth, carries the time of its first sample, and
// together they deliver exactly the samples timed.
inline void ExpectFramesTimedByTheirFirstSample(const std::vector<Chunk>& chunks, const SampleTimes& times) {
    uint64_t index = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        const Chunk& chunk = chunks[i];
        if (chunk.IsTimeMarker()) continue;
        EXPECT_LE(chunk.samples, AudioDecoderBase::kFrameSamples) << "frame " << i;
        ASSERT_LT(index, times.Total()) << "frame " << i << " beyond the samples expected";
        EXPECT_EQ(chunk.timestamp, times.TimeOf(index)) << "frame " << i << ", first sample " << index;
        index += chunk.samples;
    }
    EXPECT_EQ(index, times.Total());
}

}  // namespace VorbisTest
