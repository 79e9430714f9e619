// The decoder on the Vorbis tracks of the media fixtures, against the reference lists that
// tests/media/make-references writes from a plain libvorbis decode: every sample, in order.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestMd5.h"
#include "TestSupport.h"
#include "VorbisDecoderTestSupport.h"

namespace {

using namespace VorbisTest;

struct AudioReference {
    uint32_t rate = 0;
    uint32_t channels = 0;
    uint64_t frames = 0;
    std::vector<std::string> secondDigests;  // md5 of each second's interleaved int16 LE samples
};

// Reads the header by position: one leading token, then a word and a number each for rate,
// channels and frames; the words themselves are not checked. A missing file leaves frames at 0,
// which the test asserts against. Digests are kept in file order, since index and frames of an
// entry are parsed but not used, and a line that does not parse is skipped.
AudioReference LoadAudioReference(const std::string& path) {
    AudioReference reference;
    std::ifstream file(path);
    std::string line;
    if (std::getline(file, line)) {
        std::istringstream header(line);
        std::string hash, rateWord, channelsWord, framesWord;
        header >> hash >> rateWord >> reference.rate >> channelsWord >> reference.channels >> framesWord >>
            reference.frames;
    }
    while (std::getline(file, line)) {
        std::istringstream entry(line);
        size_t index = 0;
        uint64_t frames = 0;
        std::string digest;
        if (entry >> index >> frames >> digest) reference.secondDigests.push_back(digest);
    }
    return reference;
}

std::string Md5OfSamples(const int16_t* samples, size_t count) {
    std::vector<uint8_t> bytes;
    bytes.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        // Splitting the value by hand puts the low byte first on a host of either byte order: -2
        // becomes 0xfffe and is stored as fe, ff.
        const auto value = static_cast<uint16_t>(samples[i]);
        bytes.push_back(static_cast<uint8_t>(value & 0xff));
        bytes.push_back(static_cast<uint8_t>(value >> 8));
    }
    return TestSupport::Md5::Of(bytes.data(), bytes.size());
}

class VorbisDecoderFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(VorbisDecoderFixture, DecodesEverySampleAsThePlainLibvorbisDecode) {
    // Declared first so that it is destroyed last, after the rig and the containers below.
    TestSupport::MemoryBalance balance;
    const std::string path = TestSupport::MediaPath(GetParam());
    const AudioReference reference = LoadAudioReference(path + ".audio.md5");
    ASSERT_GT(reference.frames, 0u) << "no reference list beside " << path;
    const FixtureAudioTrack track = ReadFixtureAudioTrack(path);
    ASSERT_TRUE(track.found);
    ASSERT_EQ(track.headers.size(), 3u);
    EXPECT_EQ(track.rate, reference.rate);
    EXPECT_EQ(track.channels, reference.channels);

    DecoderRig rig;
    FillMetadata(rig.metadata, track);
    rig.Create();
    ASSERT_TRUE(rig.decoder);
    ASSERT_EQ(rig.decoder->GetError(), CodecErrorNone);
    for (const PacketRecord& block : track.blocks) rig.input.Push(Block(block.timestamp, block.frames));
    // Marks the end of the input, so that the loop below can reach the null frame that ends it.
    rig.input.Finish();

    std::vector<int16_t> samples;
    std::vector<Chunk> markers;
    while (FramePtr<PcmFrame> frame = rig.PopGuarded()) {
        // Markers are kept apart from the samples, or they would disturb the digests. They are
        // copied because the frame is gone after this pass of the loop.
        if (frame->IsTimeMarker()) {
            markers.push_back(CopyChunk(*frame));
            continue;
        }
        ASSERT_EQ(frame->channels, reference.channels);
        samples.insert(samples.end(), frame->data, frame->data + uint64_t{frame->samples} * frame->channels);
    }
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(markers[0].timestamp, track.blocks.front().timestamp);

    ASSERT_EQ(samples.size(), reference.frames * reference.channels);
    const size_t perSecond = size_t{reference.rate} * reference.channels;
    // Rounds up, so that a last, partly filled second has its digest too. At 44100 Hz stereo,
    // 100000 frames are 200000 values; with 88200 per second that makes 3 digests, the last over
    // 23600 values.
    ASSERT_EQ(reference.secondDigests.size(), (samples.size() + perSecond - 1) / perSecond);
    for (size_t second = 0; second < reference.secondDigests.size(); ++second) {
        const size_t first = second * perSecond;
        const size_t count = std::min<size_t>(perSecond, samples.size() - first);
        EXPECT_EQ(Md5OfSamples(samples.data() + first, count), reference.secondDigests[second]) << "second " << second;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, VorbisDecoderFixture,
                         ::testing::Values("vp8_vorbis.webm", "vp9_vorbis.webm", "audio_only_vorbis.webm",
                                           "laced_vorbis.webm", "laced_ebml_vorbis.webm", "long_vp8_vorbis.webm",
                                           "vp8_alpha.webm", "live_vp8_vorbis.webm", "cues_front.webm"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             std::string name = param.param;
                             // Test names may hold only letters, digits and underscores, so
                             // vp8_vorbis.webm becomes vp8_vorbis_webm.
                             for (char& c : name)
                                 if (c == '.') c = '_';
                             return name;
                         });

}  // namespace
