// The decoder behind the real WebM parser, as the controller wires them: the parser's audio
// queue and metadata in, the PCM out; teardown stops the parser before the decoder goes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "IVideoContainerParser.h"
#include "MemoryStream.h"
#include "TestSupport.h"
#include "VorbisDecoderTestSupport.h"

namespace {

using namespace VorbisTest;

class ParserRig {
public:
    explicit ParserRig(const std::string& fixture)
        : stream(MemoryStream::LoadFile(TestSupport::MediaPath(fixture))),
          parser(CreateVideoContainerParser(&stream, WantAudioTrack, 0, false)) {
        if (!parser || !WaitUntil([this] { return parser->IsMetadataReady(); })) return;
        decoder.reset(CreateAudioDecoder(parser->GetAudioMetadata(), parser->GetAudioQueue()));
    }
    ~ParserRig() {
        if (parser) parser->Stop();
        decoder.reset();
        parser.reset();
    }

    FrameQueue<PcmFrame>& Output() { return *decoder->GetFrameQueue(); }

    // Takes frames as a sink would until the output ends.
    std::vector<Chunk> PlayToTheEnd() {
        std::vector<Chunk> chunks;
        for (;;) {
            FramePtr<PcmFrame> frame;
            bool ended = false;
            if (!WaitUntil([&] {
                    frame = Output().TakeFront();
                    ended = !frame && Output().IsFinished() && Output().GetCount() == 0;
                    return frame || ended;
                })) {
                ADD_FAILURE() << "the output neither delivered nor ended";
                return chunks;
            }
            if (ended) return chunks;
            chunks.push_back(CopyChunk(*frame));
        }
    }

    MemoryStream stream;
    NoxTrackedPtr<IVideoContainerParser> parser;
    NoxTrackedPtr<IAudioDecoder> decoder;
};

std::vector<int16_t> SamplesOf(const std::vector<Chunk>& chunks) {
    std::vector<int16_t> samples;
    for (const Chunk& chunk : chunks) samples.insert(samples.end(), chunk.data.begin(), chunk.data.end());
    return samples;
}

// Each time marker's time, and the samples per channel delivered before it.
std::vector<std::pair<uint64_t, uint64_t>> Markers(const std::vector<Chunk>& chunks) {
    std::vector<std::pair<uint64_t, uint64_t>> markers;
    uint64_t samples = 0;
    for (const Chunk& chunk : chunks) {
        if (chunk.IsTimeMarker()) markers.emplace_back(chunk.timestamp, samples);
        samples += chunk.samples;
    }
    return markers;
}

// What the decoder makes of the track's blocks fed directly (checked against the reference
// lists elsewhere).
std::vector<Chunk> DirectDecode(const std::string& fixture) {
    const FixtureAudioTrack track = ReadFixtureAudioTrack(TestSupport::MediaPath(fixture));
    DecoderRig rig;
    FillMetadata(rig.metadata, track);
    rig.Create();
    for (const PacketRecord& block : track.blocks) rig.input.Push(Block(block.timestamp, block.frames));
    rig.input.Finish();
    std::vector<Chunk> chunks;
    while (FramePtr<PcmFrame> frame = rig.PopGuarded()) chunks.push_back(CopyChunk(*frame));
    return chunks;
}

TEST(VorbisDecoderWithParser, DecodesWhatTheParserDemuxes) {
    for (const char* fixture : {"vp8_vorbis.webm", "audio_only_vorbis.webm", "laced_vorbis.webm"}) {
        SCOPED_TRACE(fixture);
        TestSupport::MemoryBalance balance;
        const std::vector<Chunk> direct = DirectDecode(fixture);
        ParserRig rig(fixture);
        ASSERT_TRUE(rig.decoder);
        ASSERT_EQ(rig.decoder->GetError(), CodecErrorNone);
        const std::vector<Chunk> chunks = rig.PlayToTheEnd();
        // Where the frames end depends on how fast the packets come; what they hold, the time of
        // each frame's first sample and the time markers, with the samples they lead, do not.
        EXPECT_EQ(Markers(chunks), Markers(direct));
        EXPECT_EQ(SamplesOf(chunks), SamplesOf(direct));
        const SampleTimes times = TrackSampleTimes(ReadFixtureAudioTrack(TestSupport::MediaPath(fixture)));
        ExpectFramesTimedByTheirFirstSample(direct, times);
        ExpectFramesTimedByTheirFirstSample(chunks, times);
    }
}

// Played to its end, then a seek: the parser refills the input behind a seek marker and the
// decoder, still there, decodes again from the target behind a new time marker.
TEST(VorbisDecoderWithParser, SeekAfterTheEndDecodesFromTheTarget) {
    TestSupport::MemoryBalance balance;
    ParserRig rig("vp8_vorbis.webm");
    ASSERT_TRUE(rig.decoder);
    const std::vector<Chunk> whole = rig.PlayToTheEnd();
    const size_t wholeSamples = SamplesOf(whole).size();
    ASSERT_GT(wholeSamples, 0u);

    constexpr uint64_t kTarget = 1000000000;
    rig.parser->Seek(kTarget);
    // The drained output has nothing until the decoder has taken the marker.
    ASSERT_TRUE(WaitUntil([&] { return rig.Output().GetCount() > 0; }));
    const std::vector<Chunk> chunks = rig.PlayToTheEnd();
    ASSERT_FALSE(chunks.empty());
    EXPECT_TRUE(chunks[0].IsTimeMarker());
    EXPECT_GE(chunks[0].timestamp, kTarget);
    EXPECT_LT(chunks[0].timestamp, kTarget + 50000000) << "the first block at or after the target";
    size_t markers = 0;
    for (const Chunk& chunk : chunks) {
        markers += chunk.IsTimeMarker() ? 1 : 0;
        EXPECT_GE(chunk.timestamp, chunks[0].timestamp);
    }
    EXPECT_EQ(markers, 1u);
    // About the second half of the samples: everything from the target's block on.
    const size_t afterSeek = SamplesOf(chunks).size();
    const uint64_t rate = rig.parser->GetAudioMetadata()->sampleRate;
    const uint64_t channels = rig.parser->GetAudioMetadata()->channels;
    const auto expected = static_cast<double>(wholeSamples) - static_cast<double>(rate * channels);
    EXPECT_NEAR(static_cast<double>(afterSeek), expected, static_cast<double>(2048 * channels));
}

}  // namespace
