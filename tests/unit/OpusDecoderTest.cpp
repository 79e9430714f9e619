// The Opus decoder on the Opus fixtures against a plain libopus decode of the same packets
// (OpusReference): every sample, the time markers, pre-skip, output gain, DiscardPadding,
// seeking with pre-roll, concealment of damaged packets, and the identification headers it
// refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "AudioTime.h"
#include "OpusDecoder.h"
#include "OpusReference.h"
#include "TestSupport.h"
#include "VorbisDecoderTestSupport.h"

namespace {

using OpusReference::Bytes;
using TestSupport::MemoryBalance;
using VorbisTest::Chunk;
using VorbisTest::CopyChunk;
using VorbisTest::WaitUntil;

constexpr uint32_t kRate = OpusReference::kRate;

const OpusReference::Track& Fixture(const std::string& name) {
    static std::vector<std::pair<std::string, OpusReference::Track>> loaded;
    for (const auto& entry : loaded)
        if (entry.first == name) return entry.second;
    loaded.emplace_back(name, OpusReference::ReadTrack(TestSupport::MediaPath(name)));
    return loaded.back().second;
}

const OpusReference::Track& Stereo() { return Fixture("vp8_opus.webm"); }

// The parser's queue and the controller's view of one Opus decoder made by the factory.
class OpusRig {
public:
    explicit OpusRig(const OpusReference::Track& track) : OpusRig(track, track.head) {}
    OpusRig(const OpusReference::Track& track, const Bytes& head, uint32_t channels = 0, uint64_t preRoll = 0) {
        metadata.codec = AudioCodecOpus;
        metadata.channels = channels != 0 ? channels : track.channels;
        metadata.bitDepth = 16;
        metadata.sampleRate = kRate;
        metadata.codecDelay = track.codecDelay;
        metadata.seekPreRoll = preRoll != 0 ? preRoll : track.seekPreRoll;
        VorbisTest::SetCodecData(metadata.codecData[0], head);
        decoder.reset(CreateAudioDecoder(&metadata, &input));
    }
    ~OpusRig() {
        input.Finish();
        decoder.reset();
    }

    OpusDecoder& Opus() { return static_cast<OpusDecoder&>(*decoder); }
    FrameQueue<PcmFrame>& Output() { return *decoder->GetFrameQueue(); }

    void Push(const PacketRecord& block) {
        auto* frame = NOX_NEW(TestSupport::TestBlock, "OpusTest/TestBlock", block.timestamp, block.frames, false);
        if (block.hasDiscardPadding) frame->WithDiscardPadding(block.discardPadding);
        input.Push(frame);
    }
    void PushBlocks(const std::vector<PacketRecord>& blocks, size_t first = 0) {
        for (size_t i = first; i < blocks.size(); ++i) Push(blocks[i]);
    }
    // A seek as the parser makes it: a marker with the target, then the blocks from `first` on.
    void Seek(const std::vector<PacketRecord>& blocks, size_t first, uint64_t target) {
        input.Push(NOX_NEW(TestSupport::TestBlock, "OpusTest/TestBlock", blocks[first].timestamp,
                           std::vector<Bytes>{}, true)
                       ->WithSeekTarget(target));
        PushBlocks(blocks, first);
    }

    // Everything the decoder produced once the input has ended; frames go back at once.
    std::vector<Chunk> DrainToEnd() {
        input.Finish();
        std::vector<Chunk> chunks;
        bool ended = false;
        const bool done = WaitUntil([&] {
            while (FramePtr<PcmFrame> frame = Output().TakeFront()) chunks.push_back(CopyChunk(*frame));
            ended = Output().IsFinished() && Output().GetCount() == 0;
            return ended;
        });
        if (!done) ADD_FAILURE() << "the decoder never finished its output";
        return chunks;
    }

    AudioMetadata metadata;
    FrameQueue<IEncodedFrame> input{CountLimit{CountLimit::kUnlimited}};
    NoxTrackedPtr<IAudioDecoder> decoder;
};

std::vector<int16_t> Samples(const std::vector<Chunk>& chunks) {
    std::vector<int16_t> all;
    for (const Chunk& chunk : chunks) all.insert(all.end(), chunk.data.begin(), chunk.data.end());
    return all;
}

std::vector<uint64_t> Markers(const std::vector<Chunk>& chunks) {
    std::vector<uint64_t> markers;
    for (const Chunk& chunk : chunks)
        if (chunk.IsTimeMarker()) markers.push_back(chunk.timestamp);
    return markers;
}

double Rms(const std::vector<int16_t>& samples) {
    double sum = 0.0;
    for (int16_t value : samples) sum += static_cast<double>(value) * value;
    return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

class OpusDecoderFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(OpusDecoderFixture, DecodesEverySampleAsThePlainLibopusDecode) {
    const OpusReference::Track& track = Fixture(GetParam());
    ASSERT_TRUE(track.found) << GetParam();
    MemoryBalance balance;
    const OpusReference::Decoded reference = OpusReference::Decode(track.head, track.blocks);
    std::vector<Chunk> chunks;
    {
        OpusRig rig(track);
        ASSERT_EQ(rig.decoder->GetError(), CodecErrorNone);
        rig.PushBlocks(track.blocks);
        chunks = rig.DrainToEnd();
        EXPECT_EQ(rig.Opus().GetConcealedCount(), 0u);
    }
    ASSERT_FALSE(chunks.empty());
    EXPECT_TRUE(chunks[0].IsTimeMarker());
    EXPECT_EQ(Markers(chunks), std::vector<uint64_t>{OpusReference::StartTime(track, reference.preSkip)});
    for (const Chunk& chunk : chunks) {
        if (!chunk.IsTimeMarker()) {
            EXPECT_EQ(chunk.channels, track.channels);
        }
    }
    const std::vector<int16_t> samples = Samples(chunks);
    EXPECT_EQ(samples.size(), reference.samples.size());
    EXPECT_TRUE(samples == reference.samples) << "the samples differ from libopus's";
}

// The fixtures are made from exactly 2 s (1 s for 5.1) of sound: pre-skip and DiscardPadding
// take off what the encoder added.
TEST_P(OpusDecoderFixture, PlaysExactlyTheSourcesLength) {
    const OpusReference::Track& track = Fixture(GetParam());
    const OpusReference::Decoded reference = OpusReference::Decode(track.head, track.blocks);
    const uint64_t expected = std::string(GetParam()) == "surround_opus.webm" ? kRate : 2 * kRate;
    EXPECT_EQ(reference.samples.size(), expected * track.channels);
    EXPECT_EQ(OpusReference::StartTime(track, reference.preSkip), 0u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OpusDecoderFixture,
                         ::testing::Values("vp8_opus.webm", "audio_only_opus.webm", "surround_opus.webm"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             std::string name = param.param;
                             return name.substr(0, name.find('.'));
                         });

// Packets of every length Opus has, alone and mixed, the longest ones longer than an output
// frame gathers: every sample as libopus decodes them.
TEST(OpusDecoder, PacketsOfEveryLengthDecodeAsThePlainLibopusDecode) {
    const std::vector<std::vector<uint32_t>> streams = {
        std::vector<uint32_t>(40, 120), std::vector<uint32_t>(10, 2880), std::vector<uint32_t>(6, 5760),
        {960, 5760, 120, 2880, 240, 1920, 480, 5760, 960, 960, 2880, 120}};
    for (const std::vector<uint32_t>& lengths : streams) {
        SCOPED_TRACE("first packet " + std::to_string(lengths[0]) + " samples");
        MemoryBalance balance;
        const OpusReference::Track track = OpusReference::Encode(2, lengths);
        ASSERT_TRUE(track.found);
        const OpusReference::Decoded reference = OpusReference::Decode(track.head, track.blocks);
        OpusRig rig(track);
        ASSERT_EQ(rig.decoder->GetError(), CodecErrorNone);
        rig.PushBlocks(track.blocks);
        const std::vector<Chunk> chunks = rig.DrainToEnd();
        EXPECT_EQ(rig.Opus().GetConcealedCount(), 0u);
        EXPECT_EQ(Markers(chunks), std::vector<uint64_t>{0});  // the pre-skip is the CodecDelay
        EXPECT_TRUE(Samples(chunks) == reference.samples);
    }
}

TEST(OpusDecoder, RunsOneThreadInItsZoneWithItsPoolMutex) {
    OpusRig rig(Stereo());
    EXPECT_EQ(rig.decoder->GetError(), CodecErrorNone);
    EXPECT_TRUE(WaitUntil([] {
        const std::vector<std::string> zones = VireRuntime::Zones();
        return std::find(zones.begin(), zones.end(), "OpusDecoder::DecodeThread") != zones.end();
    }));
    const auto mutexes = VireRuntime::Mutexes();
    EXPECT_NE(std::find(mutexes.begin(), mutexes.end(), std::make_pair(std::string("OpusDecoder"),
                                                                       std::string("m_poolMutex"))),
              mutexes.end());
}

// Pre-skip longer than a packet, and output gain: the decode still equals libopus's with the
// same header, and -6.02 dB halves the level of the 0 dB decode.
TEST(OpusDecoder, PreSkipAcrossPacketsAndOutputGainAreApplied) {
    const OpusReference::Track& track = Stereo();
    const struct {
        uint16_t preSkip;
        int16_t gain;
    } cases[] = {{2500, 0}, {2500, -1541}, {0, 0}};
    std::vector<int16_t> unattenuated;
    for (const auto& c : cases) {
        SCOPED_TRACE("pre-skip " + std::to_string(c.preSkip) + ", gain " + std::to_string(c.gain));
        MemoryBalance balance;
        const Bytes head = OpusReference::WithPreSkipAndGain(track.head, c.preSkip, c.gain);
        const OpusReference::Decoded reference = OpusReference::Decode(head, track.blocks);
        OpusRig rig(track, head);
        rig.PushBlocks(track.blocks);
        const std::vector<Chunk> chunks = rig.DrainToEnd();
        EXPECT_EQ(Markers(chunks), std::vector<uint64_t>{OpusReference::StartTime(track, c.preSkip)});
        const std::vector<int16_t> samples = Samples(chunks);
        EXPECT_TRUE(samples == reference.samples);
        if (c.gain == 0 && c.preSkip == 2500) unattenuated = samples;
        if (c.gain != 0) {
            EXPECT_NEAR(Rms(samples) / Rms(unattenuated), 0.5, 0.005);
        }
    }
}

// DiscardPadding takes its time off the end of its block's last packet; none, a negative one or
// one longer than the packet leave the packet whole or empty.
TEST(OpusDecoder, DiscardPaddingTrimsTheEndOfTheBlock) {
    const OpusReference::Track& track = Stereo();
    std::vector<PacketRecord> blocks(track.blocks.begin(), track.blocks.begin() + 10);
    const struct {
        int64_t padding;
        uint64_t trimmed;
    } cases[] = {{0, 0}, {-5000000, 0}, {5000000, 240}, {5000001, 241}, {1000000000, 960}};
    const OpusReference::Decoded whole = OpusReference::Decode(track.head, blocks);
    for (const auto& c : cases) {
        SCOPED_TRACE("padding " + std::to_string(c.padding));
        blocks.back().hasDiscardPadding = true;
        blocks.back().discardPadding = c.padding;
        OpusRig rig(track);
        rig.PushBlocks(blocks);
        const std::vector<int16_t> samples = Samples(rig.DrainToEnd());
        ASSERT_EQ(samples.size(), whole.samples.size() - c.trimmed * 2);
        EXPECT_TRUE(std::equal(samples.begin(), samples.end(), whole.samples.begin()));
    }
}

struct SeekResult {
    std::vector<uint64_t> markers;
    std::vector<int16_t> samples;
};

// A seek as the parser makes it, from a Cluster some way before the target.
SeekResult SeekAndDrain(const OpusReference::Track& track, uint64_t target, uint64_t preRoll) {
    size_t first = 0;
    while (first + 1 < track.blocks.size() && track.blocks[first + 1].timestamp + 300000000 <= target) ++first;
    OpusRig rig(track, track.head, 0, preRoll);
    rig.Seek(track.blocks, first, target);
    const std::vector<Chunk> chunks = rig.DrainToEnd();
    return {Markers(chunks), Samples(chunks)};
}

// The largest difference to `reference` from `index` on, over values [from, to) of `samples`.
int WorstDifference(const std::vector<int16_t>& samples, const std::vector<int16_t>& reference, uint64_t index,
                    size_t from, size_t to) {
    int worst = 0;
    for (size_t i = from; i < to && i < samples.size() && index + i < reference.size(); ++i)
        worst = std::max(worst, std::abs(samples[i] - reference[static_cast<size_t>(index + i)]));
    return worst;
}

// After a seek the first sample heard is the one at the target (within a sample of the 48 kHz
// clock), and the time marker carries the target. Decoding from the pre-roll before the target
// brings the decoder close to the uninterrupted decode by then: the difference left is a small
// part of what it is without the pre-roll, and within 1% of full scale 50 ms on.
TEST(OpusDecoder, SeekLandsOnTheTargetWithinASampleAfterThePreRoll) {
    const OpusReference::Track& track = Stereo();
    const OpusReference::Decoded raw = OpusReference::Decode(track.head, track.blocks, false);
    const uint64_t sampleNs = SamplesToNs(1, kRate) + 1;
    constexpr size_t k50ms = 2 * kRate / 20;
    for (uint64_t target : {uint64_t{0}, uint64_t{30000000}, uint64_t{500000000}, uint64_t{1234567891},
                            uint64_t{1990000000}}) {
        SCOPED_TRACE("target " + std::to_string(target));
        MemoryBalance balance;
        const SeekResult seek = SeekAndDrain(track, target, track.seekPreRoll);
        ASSERT_EQ(seek.markers.size(), 1u);
        EXPECT_EQ(seek.markers[0], target);
        const OpusReference::Landing landing = OpusReference::FirstSampleFrom(track, target + track.codecDelay);
        EXPECT_GE(landing.time + 1, target);  // SamplesToNs rounds down to the ns
        EXPECT_LT(landing.time, target + sampleNs);
        const uint64_t index = landing.index * 2;
        ASSERT_EQ(seek.samples.size(), raw.samples.size() - index);
        const SeekResult cold = SeekAndDrain(track, target, 1);  // a pre-roll of 1 ns: none
        const int withPreRoll = WorstDifference(seek.samples, raw.samples, index, 0, 2 * k50ms);
        const int without = WorstDifference(cold.samples, raw.samples, index, 0, 2 * k50ms);
        EXPECT_LE(withPreRoll, without / 4);
        EXPECT_LT(WorstDifference(seek.samples, raw.samples, index, k50ms, 2 * k50ms), 328);
    }
}

// Blocks that end before the target less the pre-roll are not decoded at all: damage there is
// never met.
TEST(OpusDecoder, BlocksBeforeThePreRollAreNotDecoded) {
    std::vector<PacketRecord> blocks = Stereo().blocks;
    for (size_t i = 0; i < 20; ++i) blocks[i].frames[0] = Bytes{0xFF, 0xFF, 0xFF};  // damaged, 400 ms
    OpusRig rig(Stereo());
    rig.Seek(blocks, 0, 1000000000);
    rig.DrainToEnd();
    EXPECT_EQ(rig.Opus().GetConcealedCount(), 0u);
}

// A packet that fails to decode, or is empty, is replaced by concealment of its length (or the
// last packet's when it states none), counted; the clock goes on as if it had decoded.
TEST(OpusDecoder, FailedPacketsAreConcealedForTheirLengthAndCounted) {
    const OpusReference::Track& track = Stereo();
    const OpusReference::Decoded reference = OpusReference::Decode(track.head, track.blocks);
    const struct {
        const char* name;
        Bytes packet;
    } cases[] = {
        {"empty", Bytes()},
        {"no length can be read", Bytes{0xFF}},           // code 3 without its frame count
        {"padding past the end", Bytes{0xFB, 0x41, 0x10}},  // one 20 ms frame, 16 bytes of padding missing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryBalance balance;
        std::vector<PacketRecord> blocks = track.blocks;
        blocks[20].frames[0] = c.packet;
        blocks[21].frames[0] = c.packet;
        OpusRig rig(track);
        rig.PushBlocks(blocks);
        const std::vector<Chunk> chunks = rig.DrainToEnd();
        EXPECT_EQ(Samples(chunks).size(), reference.samples.size());
        EXPECT_EQ(rig.Opus().GetConcealedCount(), 2u);
        EXPECT_EQ(Markers(chunks).size(), 1u);
    }
}

Bytes Head(uint8_t version, uint8_t channels, uint8_t family, const Bytes& table = Bytes()) {
    Bytes head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', version, channels, 0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, family};
    for (uint8_t entry : table) head.push_back(entry);
    return head;
}

// Every field is checked against the header's real length; libopus checks the layout. A
// refused header leaves the decoder without a thread, reporting the codec unsupported.
TEST(OpusDecoder, IdentificationHeadersAreCheckedFieldByField) {
    const Bytes surround{4, 2, 0, 4, 1, 2, 3, 5};  // 4 streams, 2 coupled, 5.1 in Vorbis order
    const struct {
        const char* name;
        Bytes head;
        uint32_t channels;  // the container's
        bool accepted;
    } cases[] = {
        {"mono", Head(1, 1, 0), 1, true},
        {"stereo", Head(1, 2, 0), 2, true},
        {"5.1 in family 1", Head(1, 6, 1, surround), 6, true},
        {"stereo in family 1", Head(1, 2, 1, {1, 1, 0, 1}), 2, true},
        {"a later minor version", Head(15, 2, 0), 2, true},
        {"empty", Bytes(), 2, false},
        {"cut before the mapping family", [] { Bytes h = Head(1, 2, 0); h.pop_back(); return h; }(), 2, false},
        {"another magic", [] { Bytes h = Head(1, 2, 0); h[7] = 'D'; return h; }(), 2, false},
        {"another major version", Head(16, 2, 0), 2, false},
        {"no channels", Head(1, 0, 0), 1, false},
        {"fewer channels than the container's", Head(1, 1, 0), 2, false},
        {"more channels than the container's", Head(1, 2, 0), 1, false},
        {"family 0 with three channels", Head(1, 3, 0), 3, false},
        {"family 1 without its counts", Head(1, 6, 1), 6, false},
        {"family 1 with its table cut short", Head(1, 6, 1, Bytes(surround.begin(), surround.end() - 1)), 6, false},
        {"family 1 with nine channels", Head(1, 9, 1, {5, 4, 0, 1, 2, 3, 4, 5, 6, 7, 8}), 9, false},
        {"no streams", Head(1, 2, 1, {0, 0, 0, 1}), 2, false},
        {"more coupled than streams", Head(1, 2, 1, {1, 2, 0, 1}), 2, false},
        {"a mapping beyond the streams", Head(1, 6, 1, {4, 2, 0, 4, 1, 2, 3, 6}), 6, false},
        {"family 2", Head(1, 2, 2, {1, 1, 0, 1}), 2, false},
        {"family 255", Head(1, 2, 255, {1, 1, 0, 1}), 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryBalance balance;
        OpusRig rig(Stereo(), c.head, c.channels);
        ASSERT_TRUE(rig.decoder);
        EXPECT_EQ(rig.decoder->GetError(), c.accepted ? CodecErrorNone : CodecUnsupported);
        if (!c.accepted) {
            rig.input.Finish();
            NoxThreadSleep(2);
            EXPECT_FALSE(rig.Output().IsFinished()) << "a refused decoder has no thread to finish its output";
        }
    }
}

// A switch of the audio track destroys the old track's decoder while its input stays open: the
// reader may be waiting for data or for room in another queue, and bring it no block. The
// decoder's thread, waiting for one, must see the stop. (AudioDecoderBase: Vorbis the same.)
TEST(OpusDecoder, DestroyedWhileItsOpenInputStaysEmptyItStopsAtOnce) {
    MemoryBalance balance;
    OpusRig rig(Stereo());
    ASSERT_TRUE(TestSupport::WaitForWorkersToWait());  // the decoder waits for a block
    std::atomic<bool> destroyed{false};
    TestSupport::CountedThread destroyer([&] {
        rig.decoder.reset();
        destroyed.store(true);
    });
    const bool prompt = TestSupport::WaitUntil([&] { return destroyed.load(); }, 10000);  // a hang guard
    if (!prompt) rig.input.Finish();  // lets a decoder that missed its stop end, so that the test ends
    destroyer.join();
    EXPECT_TRUE(prompt);
}

TEST(OpusDecoder, FactoryMakesTheDecoderOfTheCodec) {
    MemoryBalance balance;
    OpusRig rig(Stereo());
    EXPECT_NE(dynamic_cast<OpusDecoder*>(rig.decoder.get()), nullptr);
    AudioMetadata metadata;
    metadata.codec = AudioCodecOpus;
    metadata.channels = 2;
    metadata.sampleRate = kRate;
    VireRuntime::FailAllocations("CreateAudioDecoder/OpusDecoder", 1);
    EXPECT_EQ(CreateAudioDecoder(&metadata, &rig.input), nullptr);
    VireRuntime::FailAllocations("CreateAudioDecoder/OpusDecoder", 0);
}

}  // namespace
