// WebMParser: metadata publishing, track selection, the packet queues and their limits, errors,
// failed allocations and teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <string>

#include "NesteggTestSupport.h"
#include "SyntheticWebM.h"
#include "TestSupport.h"
#include "VireRuntimeControl.h"
#include "WebMParser.h"
#include "WebMParserTestSupport.h"

namespace {

using TestSupport::MemoryBalance;

// A file that fails to load is recorded as a failure under its name but does not end the test: the
// caller gets an empty vector and goes on with it.
std::vector<uint8_t> Fixture(const std::string& name) {
    std::vector<uint8_t> bytes = MemoryStream::LoadFile(TestSupport::MediaPath(name));
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

// A fixture's reference lines for one track number, as the parser's queue would describe them.
std::vector<std::string> ReferenceOfTrack(const std::string& name, int trackNumber) {
    // A reference file that cannot be opened yields an empty list, not a failure. Tests that
    // compare against it therefore need their own check that something was queued.
    std::ifstream file(TestSupport::MediaPath(name + ".packets"));
    std::vector<std::string> lines;
    // stoi reads the leading integer of the line and stops at the space, so "12 40000000 ..."
    // belongs to track 12 and not to track 1. A line that does not start with a number would
    // throw.
    for (std::string line; std::getline(file, line);)
        if (std::stoi(line) == trackNumber) lines.push_back(line);
    return lines;
}

// Builds the text form of the reference files: track, timestamp in ns, frame count,
// comma-separated frame sizes, then the size of the additional data or "-" without one. Two laced
// frames of 11 and 12 bytes at 20 ms on track 2 give "2 20000000 2 11,12 -".
std::string LineOf(int trackNumber, const QueuedItem& item) {
    std::string sizes;
    for (uint32_t size : item.sizes) sizes += (sizes.empty() ? "" : ",") + std::to_string(size);
    return std::to_string(trackNumber) + " " + std::to_string(item.timestamp) + " " + std::to_string(item.sizes.size()) +
           " " + sizes + " " + (item.hasAdditional ? std::to_string(item.additionalSize) : std::string("-"));
}

// Keeps the order of the items, so comparing the result with ReferenceOfTrack checks the packet
// order as well as the contents.
std::vector<std::string> LinesOf(int trackNumber, const std::vector<QueuedItem>& items) {
    std::vector<std::string> lines;
    for (const QueuedItem& item : items) lines.push_back(LineOf(trackNumber, item));
    return lines;
}

TEST(WebMParser, PublishesTheMetadataAndQueuesEveryBlockOfTheSelectedTracks) {
    // Declared ahead of the parser, as in the tests below, so that it is destroyed after the
    // parser and the item lists.
    MemoryBalance balance;
    for (const char* name : {"vp8_vorbis.webm", "vp8_alpha.webm", "laced_vorbis.webm", "live_vp8_vorbis.webm"}) {
        ParserUnderTest run(Fixture(name));
        ASSERT_TRUE(run.WaitForMetadata()) << name;
        std::vector<QueuedItem> video, audio;
        run.DrainToEnd(&video, &audio);
        EXPECT_EQ(run->GetError(), 0) << name;
        EXPECT_EQ(LinesOf(1, video), ReferenceOfTrack(name, 1)) << name;
        EXPECT_EQ(LinesOf(2, audio), ReferenceOfTrack(name, 2)) << name;
        // Two empty lists compare equal, so without this a missing reference file and an empty
        // queue would pass the comparisons above.
        EXPECT_FALSE(video.empty() || audio.empty()) << name;
        // The tracks need not end together. The downloaded time follows whichever last packet is
        // later, not the last one of a particular track.
        EXPECT_EQ(run->GetDownloadedMediaTime(), std::max(video.back().timestamp, audio.back().timestamp)) << name;
    }
}

TEST(WebMParser, MetadataOfTheFixtures) {
    MemoryBalance balance;
    // One second is 1000000000 ns, and 1000000000 / 25 = 40000000.
    constexpr uint64_t k25Fps = 40000000;  // ns a picture: every fixture's DefaultDuration
    struct Video {  // what VideoMetadata states, but for the codec's private data
        uint32_t codec, width, height;
        bool hasAlpha;
        TrackColour colour;
        uint64_t pictureInterval;
    };
    const struct {
        const char* name;
        Video video;
        uint32_t audioCodec, channels, sampleRate;
        uint64_t duration;
    } cases[] = {
        {"vp8_vorbis.webm", {VideoCodecVP8, 320, 240, false, {2, 1}, k25Fps}, AudioCodecVorbis, 2, 44100, 0},
        {"vp9_vorbis.webm", {VideoCodecVP9, 320, 240, false, {2, 1}, k25Fps}, AudioCodecVorbis, 1, 48000, 0},
        {"vp8_alpha.webm", {VideoCodecVP8, 160, 120, true, {2, 1}, k25Fps}, AudioCodecVorbis, 2, 44100, 0},
        {"vp9_alpha.webm", {VideoCodecVP9, 160, 120, true, {2, 1}, k25Fps}, AudioCodecNone, 0, 0, 0},
        {"audio_only_vorbis.webm", {VideoCodecNone, 0, 0, false, {}, 0}, AudioCodecVorbis, 2, 44100, 0},
        {"live_vp8_vorbis.webm", {VideoCodecVP8, 160, 120, false, {2, 1}, k25Fps}, AudioCodecVorbis, 2, 44100, 0},
        // The Colour element: MatrixCoefficients and Range as stored (ffmpeg writes Range 1,
        // limited, for untagged pictures), unspecified when absent. The picture interval is
        // the track's DefaultDuration.
        {"vp9_bt709.webm", {VideoCodecVP9, 96, 64, false, {1, 1}, k25Fps}, AudioCodecNone, 0, 0, 0},
        {"vp9_full_range.webm", {VideoCodecVP9, 96, 64, false, {2, 2}, k25Fps}, AudioCodecNone, 0, 0, 0},
        {"vp9_track_colour.webm", {VideoCodecVP9, 96, 64, false, {1, 2}, k25Fps}, AudioCodecNone, 0, 0, 0},
    };
    for (const auto& c : cases) {
        ParserUnderTest run(Fixture(c.name));
        ASSERT_TRUE(run.WaitForMetadata()) << c.name;
        const VideoMetadata* video = run->GetVideoMetadata();
        EXPECT_EQ(video->codec, c.video.codec) << c.name;
        EXPECT_EQ(video->width, c.video.width) << c.name;
        EXPECT_EQ(video->height, c.video.height) << c.name;
        EXPECT_EQ(video->hasAlpha, c.video.hasAlpha) << c.name;
        EXPECT_EQ(video->colour.matrixCoefficients, c.video.colour.matrixCoefficients) << c.name;
        EXPECT_EQ(video->colour.range, c.video.colour.range) << c.name;
        EXPECT_EQ(video->pictureInterval, c.video.pictureInterval) << c.name;
        const AudioMetadata* audio = run->GetAudioMetadata();
        EXPECT_EQ(audio->codec, c.audioCodec) << c.name;
        EXPECT_EQ(audio->channels, c.channels) << c.name;
        EXPECT_EQ(audio->sampleRate, c.sampleRate) << c.name;
        EXPECT_EQ(audio->bitDepth, c.channels == 0 ? 0u : 32u) << c.name;  // as ffmpeg states it for Vorbis
        // The entries stand or fall together: a Vorbis track fills them all, and a file without
        // audio leaves them all null.
        for (const CodecInitializationData& entry : audio->codecData)
            EXPECT_EQ(entry.data != nullptr, c.audioCodec == AudioCodecVorbis) << c.name;
        if (c.audioCodec == AudioCodecVorbis) {
            // A Vorbis header packet starts with its type, and 1 is the identification header.
            // This pins the order of the entries, since the decoder needs that header first.
            EXPECT_EQ(audio->codecData[0].data[0], 1) << "identification header";
        }
        // A queue exists exactly when the file has a track of that kind, so a null queue is how a
        // consumer learns that there is nothing to wait for.
        EXPECT_EQ(run->GetVideoQueue() != nullptr, c.video.codec != VideoCodecNone) << c.name;
        EXPECT_EQ(run->GetAudioQueue() != nullptr, c.channels != 0) << c.name;
        // A live recording states no duration, which reads as 0. The other files must report
        // something above 0, though the exact value is not compared.
        bool live = std::string(c.name) == "live_vp8_vorbis.webm";
        EXPECT_EQ(run->GetDuration() == 0, live) << c.name;
    }
}

// An AV1 track's CodecPrivate (the codec configuration record: marker and version byte 0x81,
// three bytes, then the sequence header OBUs) comes with its metadata for the decoder; other
// video tracks have none.
TEST(WebMParser, Av1TrackBringsItsCodecConfigurationRecord) {
    MemoryBalance balance;
    const struct {
        const char* name;
        uint32_t codec;
        uint32_t recordBytes;
    } cases[] = {{"av1_opus.webm", VideoCodecAV1, 16}, {"odd_av1_rav1e.webm", VideoCodecAV1, 20},
                 {"vp9_vorbis.webm", VideoCodecVP9, 0}};
    for (const auto& c : cases) {
        ParserUnderTest run(Fixture(c.name));
        ASSERT_TRUE(run.WaitForMetadata()) << c.name;
        const VideoMetadata* video = run->GetVideoMetadata();
        EXPECT_EQ(video->codec, c.codec) << c.name;
        // The VP9 row expects size 0, which covers the case of a track that brings no record. The
        // bytes are looked at only in the rows that expect some.
        EXPECT_EQ(video->codecPrivate.size, c.recordBytes) << c.name;
        if (c.recordBytes != 0) {
            // Fatal on purpose: the next line reads through this pointer.
            ASSERT_NE(video->codecPrivate.data, nullptr) << c.name;
            EXPECT_EQ(video->codecPrivate.data[0], 0x81) << c.name;
        }
    }
}

// Tracks in the order audio, video, audio: the audio tracks are tracks 0 and 2 of the file.
std::vector<uint8_t> AudioVideoAudio() {
    SyntheticLayout layout;
    layout.tracks = {Ebml::AudioTrack(1, "A_VORBIS", 22050, 1), Ebml::VideoTrack(2), Ebml::AudioTrack(3, "A_VORBIS", 48000, 2)};
    // The audio tracks differ in packet size (11 and 33 bytes) as well as in sample rate, so a
    // test can tell from the queue alone which of them was read.
    layout.packets = InterleavedPackets(1000, {{2, 0, 40, 100}, {1, 0, 25, 11}, {3, 0, 20, 33}});
    layout.durationMs = 1000;
    layout.cueTrack = 2;
    return BuildSynthetic(layout);
}

TEST(WebMParser, SelectsTheNthAudioTrackOrTheFirst) {
    MemoryBalance balance;
    // The index counts audio tracks, not tracks of the file: 1 picks the second audio track, which
    // is the third track here, with 48000 Hz and 33-byte packets. Index 2 would be valid as a file
    // track but is past the two audio tracks, so like 5 and -1 it falls back to the first.
    const struct {
        int index;
        uint32_t sampleRate;
        uint32_t packetSize;
    } cases[] = {{0, 22050, 11}, {1, 48000, 33}, {2, 22050, 11}, {5, 22050, 11}, {-1, 22050, 11}};
    for (const auto& c : cases) {
        ParserUnderTest run(AudioVideoAudio(), WantAudioTrack | WantVideoTrack, c.index);
        ASSERT_TRUE(run.WaitForMetadata());
        EXPECT_EQ(run->GetAudioMetadata()->sampleRate, c.sampleRate) << c.index;
        std::vector<QueuedItem> audio;
        run.DrainToEnd(nullptr, &audio);
        ASSERT_FALSE(audio.empty());
        // Checks the packets as well as the metadata: a parser that published one audio track but
        // queued another, or mixed the two, would show a wrong size here.
        for (const QueuedItem& item : audio) ASSERT_EQ(item.sizes, std::vector<uint32_t>{c.packetSize}) << c.index;
    }
}

TEST(WebMParser, VideoOnlyFileWithASinkHasNoAudioQueueAndThirtyVideoPackets) {
    MemoryBalance balance;
    ParserUnderTest run(Fixture("video_only_vp9.webm"), WantAudioTrack | WantVideoTrack);
    ASSERT_TRUE(run.WaitForMetadata());
    EXPECT_EQ(run->GetAudioQueue(), nullptr);
    EXPECT_EQ(run->GetAudioMetadata()->codec, 0u);
    ASSERT_NE(run->GetVideoQueue(), nullptr);
    // The count below is stable only once the reader has blocked. Read earlier, it could be any
    // number on the way up to the limit.
    ASSERT_TRUE(TestSupport::WaitForWorkersToWait());  // the reader stands still
    // With no audio queue to measure a time span by, the video queue is limited by its packet
    // count. Reaching 30 is a pause and not the end, so the queue must not call itself finished.
    EXPECT_EQ(run->GetVideoQueue()->GetCount(), 30u);
    EXPECT_FALSE(run->GetVideoQueue()->IsFinished());
    std::vector<QueuedItem> video;
    run.DrainToEnd(&video, nullptr);
    // Draining makes room, so the reader has to wake up and deliver the packets beyond the first
    // 30 too.
    EXPECT_EQ(video.size(), ReferenceOfTrack("video_only_vp9.webm", 1).size());
}

TEST(WebMParser, VideoOnlyPlayerStillPublishesAudioButQueuesNone) {
    MemoryBalance balance;
    ParserUnderTest run(Fixture("vp8_vorbis.webm"), WantVideoTrack);
    ASSERT_TRUE(run.WaitForMetadata());
    // The metadata describes the file, whatever the player asked for. Only the queue depends on
    // the wanted tracks, so the codec and rate are present while the audio queue is null.
    EXPECT_EQ(run->GetAudioMetadata()->codec, unsigned{AudioCodecVorbis});
    EXPECT_EQ(run->GetAudioMetadata()->sampleRate, 44100u);
    EXPECT_EQ(run->GetAudioQueue(), nullptr);
    ASSERT_TRUE(TestSupport::WaitForWorkersToWait());  // the reader stands still
    // Same limit as for a file without audio: what counts is that no audio queue exists, not that
    // the file has no audio track.
    EXPECT_EQ(run->GetVideoQueue()->GetCount(), 30u);
    std::vector<QueuedItem> video;
    run.DrainToEnd(&video, nullptr);
    // The unwanted audio blocks lie between the video blocks in the file. Skipping them must not
    // lose or reorder video packets.
    EXPECT_EQ(LinesOf(1, video), ReferenceOfTrack("vp8_vorbis.webm", 1));
}

// Opus decodes at 48 kHz whatever rate the track states; its identification header is the one
// codec data entry, with the container's CodecDelay and SeekPreRoll beside it.
TEST(WebMParser, OpusIsPublishedWithItsHeaderDelaysAndTheDecodingRate) {
    MemoryBalance balance;
    SyntheticLayout layout;
    // The track states 44100 Hz so that the 48000 expected below cannot have been copied from it.
    Ebml::TrackSpec opus = Ebml::AudioTrack(2, "A_OPUS", 44100, 2);
    opus.codecPrivate = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 1};
    Ebml::Append(opus.extra, Ebml::Uint(0x56AA, 6500000));   // CodecDelay
    Ebml::Append(opus.extra, Ebml::Uint(0x56BB, 80000000));  // SeekPreRoll
    layout.tracks = {Ebml::VideoTrack(1, "V_VP9"), opus};
    layout.packets = InterleavedPackets(500, {{1, 0, 40, 100}, {2, 0, 20, 30}});
    ParserUnderTest run(BuildSynthetic(layout));
    ASSERT_TRUE(run.WaitForMetadata());
    const AudioMetadata* audio = run->GetAudioMetadata();
    EXPECT_EQ(audio->codec, static_cast<uint32_t>(AudioCodecOpus));
    EXPECT_EQ(audio->channels, 2u);
    EXPECT_EQ(audio->sampleRate, 48000u);
    EXPECT_EQ(audio->codecDelay, 6500000u);
    EXPECT_EQ(audio->seekPreRoll, 80000000u);
    ASSERT_NE(audio->codecData[0].data, nullptr);
    // The header must come through byte for byte, including its length, since the decoder is
    // configured from it.
    EXPECT_EQ(std::vector<uint8_t>(audio->codecData[0].data, audio->codecData[0].data + audio->codecData[0].size),
              opus.codecPrivate);
    EXPECT_EQ(audio->codecData[1].data, nullptr);
    EXPECT_NE(run->GetAudioQueue(), nullptr);
    EXPECT_EQ(run->GetError(), 0);
    std::vector<QueuedItem> video, audioItems;
    run.DrainToEnd(&video, &audioItems);
    // 500 ms of packets 20 ms apart: 500 / 20 = 25.
    EXPECT_EQ(audioItems.size(), 25u);
}

TEST(WebMParserPeerMedia, EachAudioTrackOfARealMultiAudioFile) {
    // Loaded directly and not through Fixture, because this file is optional: when it is absent
    // the test is skipped instead of failing.
    std::vector<uint8_t> bytes = MemoryStream::LoadFile(TestSupport::PeerMediaPath("derived_multi-audio.webm"));
    if (bytes.empty()) GTEST_SKIP() << "no peer media";
    MemoryBalance balance;
    const struct {
        int index;
        uint32_t codec;
    } cases[] = {{0, AudioCodecVorbis}, {1, AudioCodecVorbis}, {2, AudioCodecOpus}, {3, AudioCodecVorbis}};
    for (const auto& c : cases) {
        ParserUnderTest run(bytes, WantAudioTrack | WantVideoTrack, c.index);
        ASSERT_TRUE(run.WaitForMetadata()) << c.index;
        EXPECT_EQ(run->GetAudioMetadata()->codec, c.codec) << c.index;
        // Index 2 is the Opus track, which is published at the decoding rate of 48000 Hz. The
        // Vorbis tracks keep the rate they state.
        EXPECT_EQ(run->GetAudioMetadata()->sampleRate, c.index == 2 ? 48000u : 44100u) << c.index;
        EXPECT_NE(run->GetAudioQueue(), nullptr) << c.index;
    }
}

TEST(WebMParser, SampleRatesThatDoNotConvertCountAsAbsent) {
    MemoryBalance balance;
    // Not a number, below zero, and above 4294967295, the largest 32-bit value. Converting such a
    // double to an unsigned integer is undefined in C++, so the range has to be checked before the
    // conversion.
    for (double rate : {std::nan(""), -8000.0, 5e9}) {
        SyntheticLayout layout;
        layout.tracks = {Ebml::AudioTrack(1, "A_VORBIS", rate, 2)};
        layout.packets = InterleavedPackets(100, {{1, 0, 20, 30}});
        ParserUnderTest run(BuildSynthetic(layout));
        // An unusable rate does not make the file unreadable: the metadata is still published,
        // with a rate of 0.
        ASSERT_TRUE(run.WaitForMetadata());
        EXPECT_EQ(run->GetAudioMetadata()->sampleRate, 0u) << rate;
    }
}

TEST(WebMParser, MatroskaDocTypeIsUnreadable) {
    MemoryBalance balance;
    ParserUnderTest run(Fixture("matroska_doctype.mkv"));
    EXPECT_FALSE(run.WaitForMetadata());
    EXPECT_EQ(run->GetError(), MetadataUnreadable);
    EXPECT_FALSE(run->IsMetadataReady());
    // The getters can be called after a failure too. They give empty metadata and null queues, not
    // something half filled.
    EXPECT_EQ(run->GetVideoMetadata()->codec, 0u);
    EXPECT_EQ(run->GetAudioMetadata()->channels, 0u);
    EXPECT_EQ(run->GetVideoQueue(), nullptr);
    EXPECT_EQ(run->GetAudioQueue(), nullptr);
}

// Two seconds of video every 40 ms and audio every 20 ms, a Cluster every 500 ms.
SyntheticLayout TwoSecondsInClusters() {
    // The Cluster length is not set here but comes from the defaults. The times expected by the
    // corruption test depend on it, as they do on the 40 and 20 ms intervals.
    SyntheticLayout layout;
    layout.tracks = {Ebml::VideoTrack(1), Ebml::AudioTrack(2)};
    layout.packets = InterleavedPackets(2000, {{1, 0, 40, 100}, {2, 0, 20, 30}});
    layout.durationMs = 2000;
    return layout;
}

// Counts the blocks up to `goodMs` by reading the intact file, then walks the raw bytes past that
// many blocks and damages the next. For 1000 ms that is 26 video and 51 audio blocks, 77 in all,
// so the 78th is hit: the audio block at 1020 ms.
std::vector<uint8_t> WithCorruptBlockAfter(uint64_t goodMs) {
    std::vector<uint8_t> bytes = BuildSynthetic(TwoSecondsInClusters());
    // The first block after `goodMs` gets an EBML lacing byte with no sizes behind it.
    NesteggFile probe(bytes);
    size_t before = 0;
    // Counting by timestamp gives a position in the file only because the blocks are stored in
    // time order.
    for (const PacketRecord& record : ReadPackets(probe.context))
        if (record.timestamp <= goodMs * 1000000) ++before;
    size_t seen = 0;
    for (size_t i = 0; i + 4 < bytes.size(); ++i) {
        // Recognises a SimpleBlock by its ID 0xA3, a size that fits in one byte (top bit set) and
        // track number 1 or 2 in its one-byte form. A payload of 127 bytes or more would need a
        // longer size field and would not be found, so the packets of this layout have to stay
        // small.
        bool block = bytes[i] == 0xA3 && (bytes[i + 2] == 0x81 || bytes[i + 2] == 0x82) && (bytes[i + 1] & 0x80);
        // `seen` goes up only for real blocks, because the || stops at !block. With `before` at
        // 77, the blocks numbered 0 to 76 are passed over and number 77 is damaged.
        if (!block || seen++ < before) continue;
        bytes[i + 5] = 0x86;  // flags: EBML lacing
        bytes[i + 6] = 0xFF;  // 256 frames in a block of a few dozen bytes
        break;
    }
    return bytes;
}

// A block whose lacing does not fit costs the rest of its Cluster (1000 to 1500 ms) and no
// more: the reader goes on at the next Cluster, whose first block of each track says so.
TEST(WebMParser, ACorruptBlockCostsTheRestOfItsClusterOnly) {
    MemoryBalance balance;
    ParserUnderTest run(WithCorruptBlockAfter(1000));
    ASSERT_TRUE(run.WaitForMetadata());
    std::vector<QueuedItem> video, audio;
    run.DrainToEnd(&video, &audio);
    // The error stays set although reading went on and the queues reached their end, so a consumer
    // can play what is left and still report the damage.
    EXPECT_EQ(run->GetError(), StreamCorrupt);
    std::vector<uint64_t> expectedVideo, expectedAudio, gapVideo, gapAudio;
    for (const SyntheticPacket& packet : TwoSecondsInClusters().packets) {
        // Both ends are kept: the packets at 1000 ms precede the damaged block, and 1500 ms opens
        // the next Cluster. Lost are the video from 1040 to 1480 ms and the audio from 1020 to
        // 1480 ms.
        if (packet.timeMs > 1000 && packet.timeMs < 1500) continue;
        (packet.track == 1 ? expectedVideo : expectedAudio).push_back(packet.timeMs * 1000000);
    }
    EXPECT_EQ(Times(video), expectedVideo);
    EXPECT_EQ(Times(audio), expectedAudio);
    for (const QueuedItem& item : video)
        if (item.followsGap) gapVideo.push_back(item.timestamp);
    for (const QueuedItem& item : audio)
        if (item.followsGap) gapAudio.push_back(item.timestamp);
    // 1500 is not a multiple of 40, so the first video packet after the gap is at 38 * 40 = 1520
    // ms, while audio resumes at 75 * 20 = 1500 ms. One entry per track also shows that the mark
    // is not repeated on later packets.
    EXPECT_EQ(gapVideo, std::vector<uint64_t>{1520000000u});
    EXPECT_EQ(gapAudio, std::vector<uint64_t>{1500000000u});
}

TEST(WebMParser, ATruncatedFileEndsCleanlyWithItsCompleteBlocks) {
    MemoryBalance balance;
    std::vector<uint8_t> bytes = Fixture("vp8_vorbis.webm");
    bytes.resize(bytes.size() * 2 / 3);
    NesteggFile reference(bytes);
    ASSERT_TRUE(reference.Opened());
    // Reading the same cut data directly gives the number of blocks that are still whole. The
    // parser must deliver exactly these, without the one that was cut through and without an
    // error.
    size_t complete = ReadPackets(reference.context).size();
    ParserUnderTest run(bytes);
    ASSERT_TRUE(run.WaitForMetadata());
    std::vector<QueuedItem> video, audio;
    run.DrainToEnd(&video, &audio);
    EXPECT_EQ(run->GetError(), 0);
    EXPECT_EQ(video.size() + audio.size(), complete);
    // Keeps the comparison meaningful: if the cut left hardly any blocks, equal counts would prove
    // little.
    EXPECT_GT(complete, 50u);
}

// Data that ends before the Segment does is logged once, with how much is missing; a whole file
// is not. A seek after the end reads to the end again without a second line.
TEST(WebMParser, DataThatEndsEarlyIsLoggedOnceWithWhatIsMissing) {
    MemoryBalance balance;
    const std::vector<uint8_t> whole = Fixture("vp8_vorbis.webm");
    for (size_t cut : {whole.size(), whole.size() * 2 / 3}) {
        SCOPED_TRACE(cut);
        // Lines from the previous round would otherwise be counted in this one.
        VireRuntime::ClearLog();
        ParserUnderTest run(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
        ASSERT_TRUE(run.WaitForMetadata());
        run.DrainToEnd(nullptr, nullptr);
        // Starts the second pass over the same data. The first drain has to finish before it, so
        // that the end has already been met and logged once.
        run->Seek(0);
        run.DrainToEnd(nullptr, nullptr);
        std::vector<std::string> lines;
        for (const VireRuntime::LogLine& line : VireRuntime::LogLines())
            if (line.text.find("WebMParser: the file ends early") == 0) lines.push_back(line.text);
        if (cut == whole.size()) {
            EXPECT_TRUE(lines.empty());
        } else {
            // The Segment reaches to the end of the whole file, so the bytes cut off are the bytes
            // it lacks: of 90000 bytes 60000 would be kept and 30000 reported.
            EXPECT_EQ(lines, std::vector<std::string>{"WebMParser: the file ends early: " +
                                                      std::to_string(whole.size() - cut) +
                                                      " bytes of the Segment are missing"});
        }
    }
}

TEST(WebMParser, TeardownWhileTheReaderWaitsOnAFullQueueIsPrompt) {
    MemoryBalance balance;
    // The two values block the reader in different ways: video alone at the packet count, both
    // tracks at the time span of the audio, which the 40 s of packets exceed.
    for (uint32_t wanted : {uint32_t{WantVideoTrack}, uint32_t{WantAudioTrack | WantVideoTrack}}) {
        SyntheticLayout layout;
        layout.tracks = {Ebml::VideoTrack(1), Ebml::AudioTrack(2)};
        layout.packets = InterleavedPackets(40000, {{1, 0, 40, 100}, {2, 0, 20, 30}});  // 40 s: beyond the span
        auto run = std::make_unique<ParserUnderTest>(BuildSynthetic(layout), wanted);
        ASSERT_TRUE(run->WaitForMetadata());
        ASSERT_TRUE(TestSupport::WaitForWorkersToWait());  // the reader stands still
        EXPECT_FALSE(run->parser->GetVideoQueue()->IsFinished());
        // The destructor runs on another thread so that the wait for it can have a limit.
        // `teardown` is declared after `run`, so its own destructor joins that thread before `run`
        // goes out of scope.
        auto teardown = std::async(std::launch::async, [&] { run.reset(); });
        EXPECT_EQ(teardown.wait_for(std::chrono::seconds(60)), std::future_status::ready) << wanted;
    }
}

// Frames and bytes the parser holds once its reader stands still with nobody consuming.
struct HeldMemory {
    uint64_t frames;
    uint64_t bytes;
    uint64_t downloaded;
};

// Takes its figures while the parser is alive and its reader is blocked. Before that the numbers
// would still be growing, and after it the frames would be freed.
HeldMemory MemoryHeldFor(uint64_t lengthMs, uint32_t wanted) {
    SyntheticLayout layout;
    layout.tracks = {Ebml::VideoTrack(1), Ebml::AudioTrack(2)};
    layout.packets = InterleavedPackets(lengthMs, {{1, 0, 40, 300}, {2, 0, 23, 60}});
    layout.durationMs = static_cast<double>(lengthMs);
    ParserUnderTest run(BuildSynthetic(layout), wanted);
    EXPECT_TRUE(run.WaitForMetadata());
    EXPECT_TRUE(TestSupport::WaitForWorkersToWait());  // the reader stands still
    HeldMemory held{0, 0, run->GetDownloadedMediaTime()};
    // Frame memory is counted by allocation tag over both tracks, so it covers what the parser
    // really holds and not just what its queues report.
    for (const char* tag : {"WebMParser/video frame", "WebMParser/audio frame"}) {
        held.frames += VireRuntime::MemoryOfTag(tag).liveBlocks;
        held.bytes += VireRuntime::MemoryOfTag(tag).liveBytes;
    }
    return held;
}

TEST(WebMParser, MemoryStaysWithinTheQueueLimitsWhateverTheLength) {
    MemoryBalance balance;
    for (uint32_t wanted : {uint32_t{WantAudioTrack | WantVideoTrack}, uint32_t{WantVideoTrack}}) {
        // Both lengths are beyond the limits, so the reader must stop at the same packet in each.
        // The tenfold length shows that what is held does not grow with the file, hence the exact
        // comparisons.
        HeldMemory shortFile = MemoryHeldFor(60000, wanted);
        HeldMemory longFile = MemoryHeldFor(600000, wanted);
        EXPECT_EQ(longFile.frames, shortFile.frames) << wanted;
        EXPECT_EQ(longFile.bytes, shortFile.bytes) << wanted;
        // For video alone, the 30 packets end at 29 * 40 = 1160 ms, so the bound below of 1200 ms
        // leaves room for one more picture. With audio, 31 s leaves one second above the 30 s
        // span.
        EXPECT_EQ(longFile.downloaded, shortFile.downloaded) << wanted;
        // 30 s of audio and the video of that span, or 30 video packets.
        EXPECT_LE(shortFile.downloaded, wanted == WantVideoTrack ? 1200000000u : 31000000000u) << wanted;
    }
}

TEST(WebMParser, StopClosesTheQueuesForGood) {
    MemoryBalance balance;
    ParserUnderTest run(Fixture("vp8_vorbis.webm"));
    ASSERT_TRUE(run.WaitForMetadata());
    // The queues outlive the reader: after Stop they can still be asked for and queried, so a
    // consumer holding one sees it closed. Destroying the parser afterwards also covers teardown
    // when Stop has already run.
    run->Stop();
    EXPECT_TRUE(run->GetVideoQueue()->IsClosed());
    EXPECT_TRUE(run->GetAudioQueue()->IsClosed());
    run->Seek(0);  // a seek cannot reopen them
    EXPECT_TRUE(run->GetVideoQueue()->IsFinished());
    EXPECT_TRUE(run->GetAudioQueue()->IsFinished());
}

TEST(WebMParser, RegistersItsMutexesAndRunsInItsZone) {
    MemoryBalance balance;
    ParserUnderTest run(Fixture("vp8_vorbis.webm"));
    ASSERT_TRUE(run.WaitForMetadata());
    // The registry lists pairs of class name and member name, so renaming either mutex means
    // changing this list too.
    auto mutexes = VireRuntime::Mutexes();
    for (const char* member : {"m_metadataMutex", "m_downloadedMediaTimeMutex"})
        EXPECT_NE(std::find(mutexes.begin(), mutexes.end(), std::make_pair(std::string("WebMParser"), std::string(member))),
                  mutexes.end())
            << member;
    auto zones = VireRuntime::Zones();
    EXPECT_NE(std::find(zones.begin(), zones.end(), "WebMParser::ReadThread"), zones.end());
    EXPECT_EQ(TestSupport::LiveBlocks("CreateVideoContainerParser/WebMParser"), 1u);
    EXPECT_EQ(TestSupport::LiveBlocks("WebMParser.m_videoQueue"), 1u);
    EXPECT_EQ(TestSupport::LiveBlocks("WebMParser.m_audioQueue"), 1u);
    // Vorbis has three header packets, each in a block of its own. The audio choices hold a second
    // set, so six blocks are alive for this one track.
    EXPECT_EQ(TestSupport::LiveBlocks("PopulateAudioMetadata/data"), 3u);
    EXPECT_EQ(TestSupport::LiveBlocks("WebMParser::m_audioChoices/data"), 3u);  // the one audio track's
    // A reader still at work could add a frame between the two sides of the comparisons below.
    ASSERT_TRUE(TestSupport::WaitForWorkersToWait());  // the reader stands still
    // One block for each queued packet: a blocked reader holds no frame outside the queues, and
    // the frames of a laced block share one allocation.
    EXPECT_EQ(TestSupport::LiveBlocks("WebMParser/video frame"), run->GetVideoQueue()->GetCount());
    EXPECT_EQ(TestSupport::LiveBlocks("WebMParser/audio frame"), run->GetAudioQueue()->GetCount());
}

TEST(WebMParser, RefusedAllocationsAreCleanFailures) {
    MemoryBalance balance;
    // The first three rows prevent the reader or a queue from existing, so no metadata is
    // published. The others refuse memory for contents: the file still opens and no error is set.
    const struct {
        const char* tag;
        uint32_t count;
        int error;
    } cases[] = {
        {"NoxThread::params", 1, MetadataUnreadable},
        {"WebMParser.m_videoQueue", 1, MetadataUnreadable},
        {"WebMParser.m_audioQueue", 1, MetadataUnreadable},
        {"WebMParser/video frame", 3, 0},
        {"WebMParser/audio frame", 3, 0},
        {"PopulateAudioMetadata/data", 1, 0},
    };
    const size_t all = ReferenceOfTrack("vp8_vorbis.webm", 1).size() + ReferenceOfTrack("vp8_vorbis.webm", 2).size();
    for (const auto& c : cases) {
        // Has to be set before the parser is constructed, because opening the file already makes
        // some of these allocations.
        VireRuntime::FailAllocations(c.tag, c.count);
        ParserUnderTest run(Fixture("vp8_vorbis.webm"));
        bool ready = run.WaitForMetadata();
        EXPECT_EQ(run->GetError(), c.error) << c.tag;
        EXPECT_EQ(ready, c.error == 0) << c.tag;
        if (!ready) {
            EXPECT_EQ(run->GetVideoMetadata()->codec, 0u) << c.tag;  // answers at once, no hang
            // A count of 0 withdraws the refusal, so that a leftover cannot strike the next case.
            VireRuntime::FailAllocations(c.tag, 0);
            continue;
        }
        std::vector<QueuedItem> video, audio;
        run.DrainToEnd(&video, &audio);
        // Withdrawn only after draining: frames are allocated as long as the reader runs, and
        // doing it earlier could let some of the three refusals go unused.
        VireRuntime::FailAllocations(c.tag, 0);
        bool framesRefused = std::string(c.tag).find(" frame") != std::string::npos;
        // A refused frame costs exactly that packet, so three refusals leave `all` - 3. Refused
        // codec data costs no packets.
        EXPECT_EQ(video.size() + audio.size(), framesRefused ? all - c.count : all) << c.tag;
    }
    // With the parser object itself refused there is nothing to ask for an error, so the factory
    // reports it by returning null.
    VireRuntime::FailAllocations("CreateVideoContainerParser/WebMParser", 1);
    MemoryStream stream(Fixture("vp8_vorbis.webm"));
    EXPECT_EQ(CreateVideoContainerParser(&stream, 3, 0, false), nullptr);
}

}  // namespace
