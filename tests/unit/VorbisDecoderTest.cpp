#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "VireRuntimeControl.h"
#include "VorbisDecoder.h"
#include "VorbisDecoderTestSupport.h"
#include "WorkersWait.h"

namespace {

using namespace VorbisTest;
using TestSupport::LiveBlocks;
using TestSupport::MemoryBalance;

// Streams made once per process: encoding is the slow part of these tests.
const VorbisStream& StereoStream() {
    static const VorbisStream stream = EncodeVorbis(2, 44100, 44100, ChannelTones(44100));
    return stream;
}
const VorbisStream& MonoStream() {
    static const VorbisStream stream = EncodeVorbis(1, 48000, 48000, ChannelTones(48000));
    return stream;
}
// Long enough to fill the output queue with full frames.
const VorbisStream& LongStereoStream() {
    static const VorbisStream stream = EncodeVorbis(2, 44100, 44100 * 4, ChannelTones(44100));
    return stream;
}

// The samples per channel that each packet of the stream completes in a plain decode.
const std::vector<uint64_t>& PacketSamples(const VorbisStream& stream) {
    static std::vector<std::pair<const VorbisStream*, std::vector<uint64_t>>> known;
    for (const auto& entry : known)
        if (entry.first == &stream) return entry.second;
    std::vector<uint64_t> lengths;
    ReferenceFloatDecode(stream, &lengths);
    known.emplace_back(&stream, std::move(lengths));
    return known.back().second;
}

// Decoding runs on the decoder's thread, so "no thread" shows as no live parameter record.
uint64_t RunningThreads() { return LiveBlocks("NoxThread::params"); }

std::vector<Chunk> SampleChunks(const std::vector<Chunk>& chunks) {
    std::vector<Chunk> samples;
    for (const Chunk& chunk : chunks)
        if (!chunk.IsTimeMarker()) samples.push_back(chunk);
    return samples;
}

std::vector<int16_t> Concatenated(const std::vector<Chunk>& chunks) {
    std::vector<int16_t> all;
    for (const Chunk& chunk : chunks) all.insert(all.end(), chunk.data.begin(), chunk.data.end());
    return all;
}

// The values of packets [first, end) within `all`, the values of every packet from the first on.
std::vector<int16_t> PacketValues(const VorbisStream& stream, const std::vector<int16_t>& all, size_t first,
                                  size_t end) {
    const std::vector<uint64_t>& lengths = PacketSamples(stream);
    uint64_t from = 0;
    uint64_t to = 0;
    for (size_t i = 0; i < end && i < lengths.size(); ++i) {
        if (i < first) from += lengths[i];
        to += lengths[i];
    }
    if (to * stream.channels > all.size()) {
        ADD_FAILURE() << "fewer values than the packets complete";
        return {};
    }
    return std::vector<int16_t>(all.begin() + static_cast<std::ptrdiff_t>(from * stream.channels),
                                all.begin() + static_cast<std::ptrdiff_t>(to * stream.channels));
}

size_t MarkerCount(const std::vector<Chunk>& chunks) {
    return static_cast<size_t>(
        std::count_if(chunks.begin(), chunks.end(), [](const Chunk& c) { return c.IsTimeMarker(); }));
}

// Decodes the whole stream as the factory's decoder and returns everything it produced.
std::vector<Chunk> DecodeAll(const VorbisStream& stream) {
    DecoderRig rig(stream);
    EXPECT_EQ(rig.decoder->GetError(), CodecErrorNone);
    std::vector<Chunk> chunks;
    rig.PushPackets(stream, 0, stream.packets.size());
    rig.input.Finish();
    while (FramePtr<PcmFrame> frame = rig.PopGuarded()) chunks.push_back(CopyChunk(*frame));
    return chunks;
}

// The samples of consecutive packets go out together, each frame timed by its first sample; with
// every packet in the input at once, each frame is full but the last, which the end of the input
// sends.
TEST(VorbisDecoder, LeadingTimeMarkerCarriesTheFirstPacketsTimeAndFramesTheTimeOfTheirFirstSample) {
    MemoryBalance balance;
    const VorbisStream& stream = StereoStream();
    const std::vector<Chunk> chunks = DecodeAll(stream);
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_TRUE(chunks[0].IsTimeMarker());
    EXPECT_EQ(chunks[0].timestamp, PacketTime(0));
    EXPECT_FALSE(chunks[1].IsTimeMarker());
    EXPECT_EQ(chunks[1].timestamp, PacketTime(1));
    EXPECT_EQ(MarkerCount(chunks), 1u);
    ExpectFramesTimedByTheirFirstSample(chunks, PacketTimes(stream.rate, PacketSamples(stream), 0, stream.packets.size()));
    const std::vector<Chunk> frames = SampleChunks(chunks);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].channels, 2u);
        if (i + 1 < frames.size()) {
            EXPECT_EQ(frames[i].samples, VorbisDecoder::kFrameSamples) << "frame " << i;
        }
    }
}

// Bursts of a tone that start abruptly ten times a second: the encoder switches to short blocks
// at each onset, so the packets complete samples in several lengths.
Signal Bursts(uint32_t rate) {
    return [rate](uint32_t channel, uint64_t index) {
        if (index % (rate / 10) >= rate / 40) return 0.0f;
        const double t = static_cast<double>(index) / rate;
        return static_cast<float>(0.5 * std::sin(2.0 * M_PI * (900.0 + 200.0 * channel) * t));
    };
}

// Whether a frame boundary (of frames filled to kFrameSamples) falls inside a packet's samples.
bool AFrameEndsInsideAPacket(const std::vector<uint64_t>& packetSamples) {
    uint64_t end = 0;
    for (uint64_t samples : packetSamples) {
        const uint64_t start = end;
        end += samples;
        if (start / VorbisDecoder::kFrameSamples != end / VorbisDecoder::kFrameSamples &&
            end % VorbisDecoder::kFrameSamples != 0)
            return true;
    }
    return false;
}

// The plain conversion of a plain libvorbis decode, for channel counts the fixtures lack, and
// for packets of several lengths, whose samples a frame boundary splits. (Not six: libvorbisenc
// leaks a block setting up 5.1, which the address sanitizer reports.)
TEST(VorbisDecoder, DeliversEverySampleOfEveryChannelInterleavedInOrder) {
    struct Case {
        const char* name;
        uint32_t channels;
        uint32_t rate;
        Signal (*signal)(uint32_t rate);
        bool splitsPackets;  // must put a frame boundary inside a packet
    };
    const Case cases[] = {
        {"mono tones", 1, 48000, ChannelTones, false},
        {"stereo tones", 2, 44100, ChannelTones, false},
        {"5 channels of tones", 5, 48000, ChannelTones, false},
        {"stereo bursts", 2, 44100, Bursts, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryBalance balance;
        const VorbisStream stream = EncodeVorbis(c.channels, c.rate, c.rate / 2, c.signal(c.rate));
        std::vector<uint64_t> packetSamples;
        const std::vector<float> reference = ReferenceFloatDecode(stream, &packetSamples);
        if (c.splitsPackets) {
            ASSERT_TRUE(AFrameEndsInsideAPacket(packetSamples));
        }
        const std::vector<int16_t> decoded = Concatenated(SampleChunks(DecodeAll(stream)));
        ASSERT_EQ(decoded.size(), reference.size());
        ASSERT_GT(decoded.size(), uint64_t{c.rate} / 4 * c.channels);
        for (size_t i = 0; i < reference.size(); ++i) {
            const float scaled = reference[i] * 32767.0f + 0.5f;
            const auto expected = static_cast<int16_t>(std::clamp(static_cast<int32_t>(scaled), -32768, 32767));
            ASSERT_EQ(decoded[i], expected) << "value " << i << " (channel " << i % c.channels << ")";
        }
    }
}

// The input open but empty: what is gathered goes out at once, so that a sink that has drained
// the queue gets every sample decoded so far, however few, without waiting for more packets.
// After a seek to the first block's time that block only primes the synthesis: silence, timed
// at the target, fills the time up to the next block's samples.
TEST(VorbisDecoder, WhatIsGatheredGoesOutWhileTheInputIsEmptyButOpen) {
    MemoryBalance balance;
    const VorbisStream& stream = StereoStream();
    DecoderRig rig(stream);
    constexpr size_t kPackets = 3;  // fewer samples than a frame holds
    const std::vector<int16_t> expected =
        PacketValues(stream, Concatenated(SampleChunks(DecodeAll(stream))), 0, kPackets);
    ASSERT_LT(expected.size(), uint64_t{VorbisDecoder::kFrameSamples} * stream.channels);
    for (size_t pass = 0; pass < 2; ++pass) {  // at the start, and after a seek
        SCOPED_TRACE(pass == 0 ? "start" : "after a seek");
        if (pass == 0)
            rig.PushPackets(stream, 0, kPackets);
        else
            rig.Seek(stream, 0, kPackets);
        const size_t silence =
            pass == 0 ? 0 : static_cast<size_t>(NsToSamples(PacketTime(1) - PacketTime(0), stream.rate) * stream.channels);
        std::vector<Chunk> chunks;
        while (Concatenated(SampleChunks(chunks)).size() < expected.size() + silence) {
            FramePtr<PcmFrame> frame = rig.PopGuarded();
            if (!frame) break;
            chunks.push_back(CopyChunk(*frame));
        }
        std::vector<int16_t> heard = Concatenated(SampleChunks(chunks));
        ASSERT_GE(heard.size(), silence);
        EXPECT_EQ(std::vector<int16_t>(heard.begin(), heard.begin() + static_cast<ptrdiff_t>(silence)),
                  std::vector<int16_t>(silence, 0));
        heard.erase(heard.begin(), heard.begin() + static_cast<ptrdiff_t>(silence));
        EXPECT_EQ(heard, expected);
        EXPECT_EQ(MarkerCount(chunks), 1u);
        if (pass == 1) {
            EXPECT_EQ(chunks.front().timestamp, PacketTime(0)) << "the marker carries the target";
        }
        EXPECT_FALSE(rig.Output().IsFinished());
    }
}

TEST(VorbisDecoder, LacedBlockDecodesItsFramesInOrderUnderTheBlocksTime) {
    MemoryBalance balance;
    const VorbisStream& stream = StereoStream();
    const std::vector<int16_t> unlaced = Concatenated(SampleChunks(DecodeAll(stream)));

    DecoderRig rig(stream);
    constexpr size_t kLace = 3;
    for (size_t first = 0; first < stream.packets.size(); first += kLace) {
        std::vector<Bytes> frames;
        for (size_t i = first; i < first + kLace && i < stream.packets.size(); ++i) frames.push_back(stream.packets[i]);
        rig.input.Push(Block(PacketTime(first), std::move(frames)));
    }
    rig.input.Finish();
    std::vector<Chunk> chunks;
    while (FramePtr<PcmFrame> frame = rig.PopGuarded()) chunks.push_back(CopyChunk(*frame));
    ASSERT_FALSE(chunks.empty());
    EXPECT_TRUE(chunks[0].IsTimeMarker());
    EXPECT_EQ(chunks[0].timestamp, PacketTime(0));
    SampleTimes times(stream.rate);
    const std::vector<uint64_t>& lengths = PacketSamples(stream);
    for (size_t first = 0; first < lengths.size(); first += kLace) {
        uint64_t samples = 0;
        for (size_t i = first; i < first + kLace && i < lengths.size(); ++i) samples += lengths[i];
        times.AddBlock(PacketTime(first), samples);
    }
    ExpectFramesTimedByTheirFirstSample(chunks, times);
    EXPECT_EQ(Concatenated(SampleChunks(chunks)), unlaced);
}

// After a seek to block `target`'s time: one time marker, at the target, leads; what is heard is
// the plain decode from that block on, led at most by the end of the block before it (the test's
// block times may put some of its samples past the target).
void ExpectHeardFromTarget(const std::vector<Chunk>& chunks, const VorbisStream& stream, size_t target, size_t end) {
    ASSERT_FALSE(chunks.empty());
    EXPECT_TRUE(chunks[0].IsTimeMarker());
    EXPECT_EQ(chunks[0].timestamp, PacketTime(target));
    EXPECT_EQ(MarkerCount(chunks), 1u);
    const std::vector<int16_t> plain = Concatenated(SampleChunks(DecodeAll(stream)));
    const std::vector<int16_t> heard = Concatenated(SampleChunks(chunks));
    const std::vector<int16_t> tail = PacketValues(stream, plain, target, end);
    const std::vector<int16_t> before = PacketValues(stream, plain, target - 1, target);
    ASSERT_GE(heard.size(), tail.size());
    const size_t lead = heard.size() - tail.size();
    ASSERT_LE(lead, before.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), heard.begin() + static_cast<std::ptrdiff_t>(lead)));
    EXPECT_TRUE(std::equal(before.end() - static_cast<std::ptrdiff_t>(lead), before.end(), heard.begin()));
}

// Input finished and drained: the output ends finished with what was decoded. A seek then
// empties it into the pool, decodes again and leads with a time marker at the target. Decoding
// restarts, so that no audio from before the seek blends into it: the blocks before the target
// prime the synthesis and are not heard, and the first sample heard is the target's.
TEST(VorbisDecoder, SeekAfterTheEndOfInputDecodesAgainFromTheTarget) {
    MemoryBalance balance;
    const VorbisStream& stream = StereoStream();
    DecoderRig rig(stream);
    constexpr size_t kFirstPass = 20;
    rig.PushPackets(stream, 0, kFirstPass);
    rig.input.Finish();
    ASSERT_TRUE(rig.WaitForOutputFinished());
    std::map<uint32_t, uint64_t> lengthsBefore;  // frames of each length, the marker's 0 included
    {
        ScopedLock lock(rig.Output().GetMutex());
        for (uint32_t i = 0; i < rig.Output().GetCount(); ++i) ++lengthsBefore[rig.Output().Peek(i)->samples];
    }
    EXPECT_EQ(lengthsBefore[0], 1u);
    const uint64_t framesBeforeSeek = LiveBlocks("PcmFrame");

    constexpr size_t kSeekFrom = 4;
    constexpr size_t kTarget = 7;  // blocks 4 to 6 lie before the target
    rig.Seek(stream, kSeekFrom, kFirstPass, kTarget);
    rig.input.Finish();
    const std::vector<Chunk> chunks = rig.DrainFinishedOutput();
    ExpectHeardFromTarget(chunks, stream, kTarget, kFirstPass);
    // The flushed frames were reused: new ones only where more of a length are needed than the
    // flush gave back.
    std::map<uint32_t, uint64_t> lengthsAfter;
    for (const Chunk& chunk : chunks) ++lengthsAfter[chunk.samples];
    uint64_t moreNeeded = 0;
    for (const auto& entry : lengthsAfter)
        moreNeeded += entry.second > lengthsBefore[entry.first] ? entry.second - lengthsBefore[entry.first] : 0;
    EXPECT_LE(LiveBlocks("PcmFrame"), framesBeforeSeek + moreNeeded);
}

// After a gap in the input (damaged data skipped) the decoder restarts as after a seek, without
// emptying its output and without a time marker (a gap is no seek): the samples from before the
// gap stay, and silence fills the time from their end to the first block that yields samples
// again, so that the sink's clock moves through the gap at its own pace.
TEST(VorbisDecoder, AfterAGapSilenceFillsTheTimeUpToTheSamplesThatFollow) {
    MemoryBalance balance;
    const VorbisStream& stream = StereoStream();
    DecoderRig rig(stream);
    constexpr size_t kBeforeGap = 10;
    constexpr size_t kAfterGap = 15;  // blocks 10 to 14 are lost in the gap
    constexpr size_t kEnd = 25;
    rig.PushPackets(stream, 0, kBeforeGap);
    TestBlock* first = static_cast<TestBlock*>(Block(PacketTime(kAfterGap), {stream.packets[kAfterGap]}));
    rig.input.Push(first->AfterGap());
    rig.PushPackets(stream, kAfterGap + 1, kEnd);
    rig.input.Finish();
    const std::vector<Chunk> chunks = rig.DrainFinishedOutput();
    EXPECT_EQ(MarkerCount(chunks), 1u);  // the one at the start
    const std::vector<Chunk> frames = SampleChunks(chunks);
    // The first block after the gap only primes the restarted decoder: the silence lasts until
    // the next block's time.
    uint64_t endBeforeGap = 0;
    std::vector<int16_t> heard;
    size_t i = 0;
    for (; i < frames.size() && frames[i].timestamp < PacketTime(kBeforeGap); ++i) {
        endBeforeGap = frames[i].timestamp + SamplesToNs(frames[i].samples, stream.rate);
        heard.insert(heard.end(), frames[i].data.begin(), frames[i].data.end());
    }
    const std::vector<int16_t> plain = Concatenated(SampleChunks(DecodeAll(stream)));
    EXPECT_EQ(heard, PacketValues(stream, plain, 0, kBeforeGap));
    ASSERT_LT(i, frames.size());
    EXPECT_EQ(frames[i].timestamp, endBeforeGap);
    uint64_t silence = 0;
    for (; i < frames.size() && frames[i].timestamp < PacketTime(kAfterGap + 1); ++i) {
        silence += frames[i].samples;
        EXPECT_EQ(frames[i].data, std::vector<int16_t>(frames[i].data.size(), 0));
    }
    EXPECT_EQ(silence, NsToSamples(PacketTime(kAfterGap + 1) - endBeforeGap, stream.rate));
    SampleTimes times(stream.rate);
    for (size_t j = kAfterGap + 1; j < kEnd; ++j) times.AddBlock(PacketTime(j), PacketSamples(stream)[j]);
    std::vector<Chunk> afterGap(frames.begin() + static_cast<std::ptrdiff_t>(i), frames.end());
    EXPECT_EQ(Concatenated(afterGap), PacketValues(stream, plain, kAfterGap + 1, kEnd));
    ExpectFramesTimedByTheirFirstSample(afterGap, times);
}

// The controller flushes the output at a seek, which lets a decoder blocked on a full queue
// push once more and gather the rest of its packet; the seek marker then flushes that stale
// frame too, and discards what was gathered. The target's block only primes the synthesis:
// silence at the target fills the time up to the next block's samples.
TEST(VorbisDecoder, SeekWhileTheOutputIsFullLeavesOnlyWhatFollowsTheMarker) {
    MemoryBalance balance;
    const VorbisStream& stream = LongStereoStream();
    DecoderRig rig(stream);
    rig.PushPackets(stream, 0, stream.packets.size());
    ASSERT_TRUE(WaitUntil([&] { return rig.Output().GetCount() == VorbisDecoder::kOutputQueueLimit; }));

    // In the controller's order: the output first, then the parser's part. The other way round a
    // decoder still gathering (the output full, but not yet waiting for room) could take the
    // marker first, and the output's flush would throw its time marker away.
    constexpr size_t kTarget = 10;
    rig.Output().Flush();
    rig.input.Flush();
    rig.input.Push(SeekMarker(PacketTime(kTarget)));
    rig.Output().WakeProducer();
    rig.PushPackets(stream, kTarget, kTarget + 12);
    rig.input.Finish();
    const std::vector<Chunk> chunks = rig.DrainFinishedOutput();
    ASSERT_FALSE(chunks.empty());
    EXPECT_TRUE(chunks[0].IsTimeMarker());
    EXPECT_EQ(chunks[0].timestamp, PacketTime(kTarget));
    EXPECT_EQ(MarkerCount(chunks), 1u);
    const size_t silence =
        static_cast<size_t>(NsToSamples(PacketTime(kTarget + 1) - PacketTime(kTarget), stream.rate) * stream.channels);
    std::vector<int16_t> expected(silence, 0);
    const std::vector<int16_t> rest =
        PacketValues(stream, Concatenated(SampleChunks(DecodeAll(stream))), kTarget + 1, kTarget + 12);
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(Concatenated(SampleChunks(chunks)), expected);
}

TEST(VorbisDecoder, RunningDecoderHasNoErrorOneThreadInItsZoneAndItsPoolMutex) {
    MemoryBalance balance;
    const uint64_t threadsBefore = RunningThreads();
    DecoderRig rig(StereoStream());
    EXPECT_EQ(rig.decoder->GetError(), CodecErrorNone);
    EXPECT_EQ(RunningThreads(), threadsBefore + 1);
    EXPECT_TRUE(WaitUntil([] {
        const std::vector<std::string> zones = VireRuntime::Zones();
        return std::find(zones.begin(), zones.end(), "VorbisDecoder::DecodeThread") != zones.end();
    }));
    const auto mutexes = VireRuntime::Mutexes();
    const std::pair<std::string, std::string> poolMutex("VorbisDecoder", "m_poolMutex");
    EXPECT_NE(std::find(mutexes.begin(), mutexes.end(), poolMutex), mutexes.end());
}

// Set-ups that must end in CodecUnsupported with no thread and an output that never moves.
TEST(VorbisDecoder, RefusedHeadersReportCodecUnsupportedWithoutAThread) {
    struct Case {
        const char* name;
        std::function<void(AudioMetadata&)> spoil;
    };
    const VorbisStream& stereo = StereoStream();
    const VorbisStream& mono = MonoStream();
    const Case cases[] = {
        {"only two codec data entries", [](AudioMetadata& m) { m.codecData[2].Reset(); }},
        {"no codec data", [](AudioMetadata& m) { for (auto& entry : m.codecData) entry.Reset(); }},
        {"headers out of order", [&](AudioMetadata& m) {
             SetCodecData(m.codecData[1], stereo.headers[2]);
             SetCodecData(m.codecData[2], stereo.headers[1]);
         }},
        {"setup header cut short", [&](AudioMetadata& m) {
             SetCodecData(m.codecData[2], Bytes(stereo.headers[2].begin(), stereo.headers[2].begin() + 40));
         }},
        {"identification header garbled", [&](AudioMetadata& m) {
             Bytes garbled = stereo.headers[0];
             garbled[1] = 'x';
             SetCodecData(m.codecData[0], garbled);
         }},
        // The output is sized by the container's count; libvorbis has arrays for the stream's.
        {"container claims more channels than the stream", [](AudioMetadata& m) { m.channels = 6; }},
        {"container claims fewer channels than the stream", [](AudioMetadata& m) { m.channels = 1; }},
        {"mono headers for a stereo container", [&](AudioMetadata& m) {
             for (int i = 0; i < 3; ++i) SetCodecData(m.codecData[i], mono.headers[i]);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryBalance balance;
        const uint64_t threadsBefore = RunningThreads();
        DecoderRig rig;
        FillMetadata(rig.metadata, stereo);
        c.spoil(rig.metadata);
        rig.Create();
        ASSERT_TRUE(rig.decoder);
        EXPECT_EQ(rig.decoder->GetError(), CodecUnsupported);
        EXPECT_EQ(RunningThreads(), threadsBefore);
        rig.PushPackets(stereo, 0, 5);
        rig.input.Finish();
        EXPECT_EQ(rig.Output().GetCount(), 0u);
        EXPECT_FALSE(rig.Output().IsFinished());
    }
}

TEST(VorbisDecoder, FactoryRefusesWhatNoSinkCouldPlay) {
    struct Case {
        const char* name;
        std::function<void(AudioMetadata&)> spoil;
    };
    const Case cases[] = {
        {"codec none", [](AudioMetadata& m) { m.codec = AudioCodecNone; }},
        {"unknown codec", [](AudioMetadata& m) { m.codec = 7; }},
        {"no channels", [](AudioMetadata& m) { m.channels = 0; }},
        {"rate 0", [](AudioMetadata& m) { m.sampleRate = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryBalance balance;
        AudioMetadata metadata;
        FillMetadata(metadata, StereoStream());
        c.spoil(metadata);
        FrameQueue<IEncodedFrame> input{CountLimit{CountLimit::kUnlimited}};
        EXPECT_EQ(CreateAudioDecoder(&metadata, &input), nullptr);
    }
    MemoryBalance balance;
    FrameQueue<IEncodedFrame> input{CountLimit{CountLimit::kUnlimited}};
    EXPECT_EQ(CreateAudioDecoder(nullptr, &input), nullptr);
    AudioMetadata metadata;
    FillMetadata(metadata, StereoStream());
    EXPECT_EQ(CreateAudioDecoder(&metadata, nullptr), nullptr);
    VireRuntime::FailAllocations("CreateAudioDecoder/VorbisDecoder", 1);
    EXPECT_EQ(CreateAudioDecoder(&metadata, &input), nullptr);
    VireRuntime::FailAllocations("CreateAudioDecoder/VorbisDecoder", 0);
    // The memory to gather samples in belongs to the decoder: without it there is none either.
    VireRuntime::FailAllocations("VorbisDecoder::m_gathered", 1);
    EXPECT_EQ(CreateAudioDecoder(&metadata, &input), nullptr);
    VireRuntime::FailAllocations("VorbisDecoder::m_gathered", 0);
}

// A thread that cannot start is reported as such; the input is closed, so that the reader
// discards the track's packets instead of piling them up, and the output, so that nothing waits.
TEST(VorbisDecoder, ThreadThatCannotStartClosesBothQueues) {
    MemoryBalance balance;
    const uint64_t threadsBefore = RunningThreads();
    VireRuntime::FailAllocations("NoxThread::params", 1);
    DecoderRig rig(StereoStream());
    VireRuntime::FailAllocations("NoxThread::params", 0);
    EXPECT_EQ(rig.decoder->GetError(), CodecThreadStartFailed);
    EXPECT_EQ(RunningThreads(), threadsBefore);
    EXPECT_TRUE(rig.input.IsClosed());
    rig.PushPackets(StereoStream(), 0, 5);
    EXPECT_EQ(rig.input.GetCount(), 0u);
    EXPECT_TRUE(rig.Output().IsClosed());
}

// Frames that cannot be had are skipped; a time marker that cannot be had moves to the next
// block that yields samples, so that no samples reach the sink ahead of their marker.
TEST(VorbisDecoder, RefusedFrameAllocationsSkipChunksButNeverTheMarker) {
    const VorbisStream& stream = StereoStream();
    const std::vector<Chunk> full = DecodeAll(stream);
    for (uint32_t refused : {1u, 3u}) {
        SCOPED_TRACE(std::to_string(refused) + " allocations refused");
        MemoryBalance balance;
        VireRuntime::FailAllocations("PcmFrame", refused);
        const std::vector<Chunk> chunks = DecodeAll(stream);
        VireRuntime::FailAllocations("PcmFrame", 0);
        ASSERT_GE(chunks.size(), 2u);
        EXPECT_TRUE(chunks[0].IsTimeMarker());
        EXPECT_EQ(chunks[0].timestamp, PacketTime(refused));
        EXPECT_EQ(chunks[1].timestamp, PacketTime(refused));
        EXPECT_EQ(MarkerCount(chunks), 1u);
        // Everything from the marker on is what an undisturbed decode delivers.
        EXPECT_EQ(Concatenated(SampleChunks(chunks)),
                  PacketValues(stream, Concatenated(full), refused, stream.packets.size()));
    }
    // A pool that cannot grow frees what comes back instead of keeping it.
    MemoryBalance balance;
    VireRuntime::FailAllocations("VorbisDecoder::m_pool", 2);
    EXPECT_EQ(Concatenated(DecodeAll(stream)), Concatenated(full));
    VireRuntime::FailAllocations("VorbisDecoder::m_pool", 0);
}

// Chunks come in a few lengths; once the pool holds frames of those, decoding allocates no more
// however long it runs, with the sink taking frames as they come.
TEST(VorbisDecoder, PoolStopsAllocatingAfterWarmUp) {
    MemoryBalance balance;
    const VorbisStream stream = EncodeVorbis(2, 44100, 44100 * 15, ChannelTones(44100));
    DecoderRig rig(stream);
    std::set<uint32_t> lengths;
    size_t delivered = 0;
    auto playToTheEnd = [&] {
        rig.input.Finish();
        while (FramePtr<PcmFrame> frame = rig.PopGuarded()) {
            lengths.insert(frame->samples);
            ++delivered;
        }
    };
    rig.PushPackets(stream, 0, stream.packets.size());
    playToTheEnd();
    rig.Seek(stream, 0, stream.packets.size());
    playToTheEnd();
    ASSERT_GT(delivered, 5 * VorbisDecoder::kOutputQueueLimit);
    // Per length at most the queue's worth, the frame the decoder is pushing and the sink's.
    EXPECT_LE(LiveBlocks("PcmFrame"), lengths.size() * (VorbisDecoder::kOutputQueueLimit + 2));
}

// Frames are taken from the pool newest first, the others keeping their order.
TEST(VorbisDecoder, PoolHandsOutTheMostRecentlyReturnedFrameFirst) {
    MemoryBalance balance;
    const VorbisStream& stream = LongStereoStream();
    DecoderRig rig(stream);
    rig.PushPackets(stream, 0, stream.packets.size());
    rig.input.Finish();
    ASSERT_TRUE(WaitUntil([&] { return rig.Output().IsFull(); }));  // many frames of each length
    std::map<uint32_t, std::vector<const PcmFrame*>> returnOrder;  // by length, oldest return first
    while (FramePtr<PcmFrame> frame = rig.PopGuarded()) {
        auto& order = returnOrder[frame->samples];
        order.erase(std::remove(order.begin(), order.end(), frame.get()), order.end());
        order.push_back(frame.get());
    }

    rig.Seek(stream, 0, 60);
    rig.input.Finish();
    std::map<uint32_t, size_t> taken;
    size_t checked = 0;
    for (const Chunk& chunk : rig.DrainFinishedOutput()) {
        const auto order = returnOrder.find(chunk.samples);
        if (order == returnOrder.end()) continue;  // a length new after the jump
        const size_t k = taken[chunk.samples]++;
        if (k >= order->second.size()) continue;  // more of this length than the pool had
        EXPECT_EQ(chunk.frame, order->second[order->second.size() - 1 - k]) << "length " << chunk.samples << " #" << k;
        checked += k >= 1 ? 1 : 0;
    }
    EXPECT_GE(checked, 3u) << "the check needs several frames of one length";
}

TEST(VorbisDecoder, TeardownWithAFullOutputQueueReturns) {
    MemoryBalance balance;
    const VorbisStream& stream = LongStereoStream();
    DecoderRig rig(stream);
    rig.PushPackets(stream, 0, stream.packets.size());
    ASSERT_TRUE(WaitUntil([&] { return rig.Output().GetCount() == VorbisDecoder::kOutputQueueLimit; }));
    rig.decoder.reset();  // the decoder thread waits in Push; the input still holds blocks
    EXPECT_EQ(LiveBlocks("PcmFrame"), 0u);
}

// Packets libvorbis refuses are dropped and decoding goes on; junk that it decodes is clamped.
// In loop mode a stream none of whose packets decodes is replayed without end. After the pass
// under way and two whole ones without a sample the decoder ends its output, as at the end of the
// input, and takes no more until a seek, after which it decodes again.
TEST(VorbisDecoder, ALoopThatYieldsNoSoundEndsUntilASeek) {
    MemoryBalance balance;
    constexpr uint64_t kPass = 1000000000;
    const VorbisStream& stream = StereoStream();
    DecoderRig rig(stream);
    const Bytes notAudio{0x01, 0x02, 0x03};  // a header packet's type bit: never audio
    {
        ScopedLock lock(rig.input.GetMutex());
        for (uint64_t pass = 0; pass < 4; ++pass)
            for (uint64_t i = 0; i < 3; ++i) {
                auto* block = static_cast<TestBlock*>(Block(pass * kPass + i * 23000000, {notAudio}));
                rig.input.Push(block->InLoopPass(pass * kPass));
            }
    }
    ASSERT_TRUE(rig.WaitForOutputFinished());
    ASSERT_TRUE(TestSupport::WaitForWorkersToWait());
    EXPECT_EQ(rig.input.GetCount(), 2u);  // the rest of the fourth pass waits

    rig.Seek(stream, 0, stream.packets.size());
    rig.input.Finish();
    EXPECT_FALSE(Concatenated(SampleChunks(rig.DrainFinishedOutput())).empty());
}

TEST(VorbisDecoder, CorruptPacketsAreDroppedAndDecodingGoesOn) {
    MemoryBalance balance;
    const VorbisStream& stream = StereoStream();
    DecoderRig rig(stream);
    std::mt19937 random(1234);
    auto junk = [&](size_t length) {
        Bytes bytes(length);
        for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
        return bytes;
    };
    const size_t half = stream.packets.size() / 2;
    rig.PushPackets(stream, 0, half);
    rig.input.Push(Block(PacketTime(half), {Bytes{}, junk(1), junk(300), Bytes{0x01, 0x02}}));
    for (size_t i = 0; i < 200; ++i) rig.input.Push(Block(PacketTime(half), {junk(1 + random() % 600)}));
    rig.input.Push(Block(PacketTime(half), {}));  // a block without frames
    rig.PushPackets(stream, half, stream.packets.size());
    rig.input.Finish();
    std::vector<Chunk> chunks;
    while (FramePtr<PcmFrame> frame = rig.PopGuarded()) chunks.push_back(CopyChunk(*frame));
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(MarkerCount(chunks), 1u);
    // Decoding went on to the end: the last packet's samples, which overlap only the packet
    // before, are the plain decode's.
    const std::vector<int16_t> decoded = Concatenated(SampleChunks(chunks));
    const std::vector<int16_t> last = PacketValues(stream, Concatenated(SampleChunks(DecodeAll(stream))),
                                                   stream.packets.size() - 1, stream.packets.size());
    ASSERT_FALSE(last.empty());
    ASSERT_GE(decoded.size(), last.size());
    EXPECT_TRUE(std::equal(last.begin(), last.end(), decoded.end() - static_cast<std::ptrdiff_t>(last.size())));
}

}  // namespace
