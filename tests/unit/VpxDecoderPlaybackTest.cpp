// VpxDecoder behind the module's own demuxer, as the controller drives them: the parser's
// blocks (with their alpha additions) decode to the reference pictures, and a seek made after
// the input had ended plays again from the target with the same pictures.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "IVideoContainerParser.h"
#include "TestMd5.h"
#include "TestSupport.h"
#include "VireRuntimeObjects.h"
#include "VpxDecoder.h"
#include "VpxDecoderTestSupport.h"

using namespace VpxTest;
using TestSupport::Md5;
using TestSupport::MediaPath;
using TestSupport::MemoryBalance;

namespace {

// "<timestamp ns> <md5 Y> <md5 U> <md5 V> [<md5 A>]" per picture, from the reference lists.
std::vector<std::string> ReferenceLines(const std::string& fixture, bool alpha) {
    std::ifstream video(MediaPath(fixture + ".video.md5"));
    std::ifstream alphaFile(MediaPath(fixture + ".alpha.md5"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(video, line);) {
        std::istringstream fields(line);
        std::string index, timestamp, y, u, v;
        fields >> index >> timestamp >> y >> u >> v;
        std::string text = timestamp + " " + y + " " + u + " " + v;
        if (alpha) {
            std::string alphaIndex, a;
            alphaFile >> alphaIndex >> a;
            text += " " + a;
        }
        lines.push_back(text);
    }
    EXPECT_FALSE(lines.empty()) << fixture;
    return lines;
}

std::string Describe(const Planes& picture) {
    auto digest = [](const Bytes& plane) { return Md5::Of(plane.data(), plane.size()); };
    std::string text = std::to_string(picture.timestamp) + " " + digest(picture.y) + " " + digest(picture.u) + " " +
                       digest(picture.v);
    if (picture.hasAlpha) text += " " + digest(picture.a);
    return text;
}

std::vector<std::string> Describe(const std::vector<Planes>& pictures, size_t from = 0) {
    std::vector<std::string> lines;
    for (size_t i = from; i < pictures.size(); ++i) lines.push_back(Describe(pictures[i]));
    return lines;
}

// A file stream, the parser on it (video only) and a decoder on the parser's video queue.
class PlaybackRig {
public:
    PlaybackRig(const std::string& fixture, VpxDecoder::PictureTap* tap) {
        m_stream = VireRuntime::OpenFileStream(MediaPath(fixture).c_str(), nullptr);
        if (m_stream == nullptr) return;
        m_parser = CreateVideoContainerParser(m_stream->GetNoxStream(), WantVideoTrack, 0, false);
        if (m_parser == nullptr) return;
        WaitUntil([this] { return m_parser->IsMetadataReady() || m_parser->GetError() != 0; });
        if (m_parser->GetVideoQueue() == nullptr) return;
        m_decoder = NOX_NEW(VpxDecoder, "VpxTest/VpxDecoder", m_parser->GetVideoMetadata(),
                            m_parser->GetVideoQueue(), tap);
    }
    // The controller's teardown order.
    ~PlaybackRig() {
        HangGuard guard("playback teardown");
        if (m_decoder != nullptr) m_decoder->GetFrameQueue()->Finish();
        if (m_parser != nullptr) m_parser->Stop();
        NoxDeleteTracked(m_decoder);
        NoxDeleteTracked(m_parser);
        if (m_stream != nullptr) m_stream->Release();
    }
    PlaybackRig(const PlaybackRig&) = delete;
    PlaybackRig& operator=(const PlaybackRig&) = delete;

    bool Ready() const { return m_decoder != nullptr; }

    size_t TakeAll() {
        HangGuard guard("draining the output queue");
        size_t count = 0;
        while (FramePtr<VideoFrame> frame = m_decoder->GetFrameQueue()->Pop()) ++count;
        return count;
    }

    // The controller's part of a seek.
    void Seek(uint64_t target) {
        m_parser->Seek(target);
        m_decoder->GetFrameQueue()->Flush();
    }

private:
    IVireStream* m_stream = nullptr;
    IVideoContainerParser* m_parser = nullptr;
    VpxDecoder* m_decoder = nullptr;
};

struct PlaybackCase {
    const char* fixture;
    bool alpha;
    uint64_t seekTarget;
};

class VpxDecoderPlayback : public ::testing::TestWithParam<PlaybackCase> {};

}  // namespace

TEST_P(VpxDecoderPlayback, PlaysToTheReferenceAndAgainFromASeekAfterTheEnd) {
    MemoryBalance balance;
    const PlaybackCase playback = GetParam();
    const std::vector<std::string> expected = ReferenceLines(playback.fixture, playback.alpha);
    PlaneTap tap;
    {
        PlaybackRig rig(playback.fixture, &tap);
        ASSERT_TRUE(rig.Ready());
        EXPECT_EQ(rig.TakeAll(), expected.size());
        EXPECT_EQ(Describe(tap.Pictures()), expected);

        rig.Seek(playback.seekTarget);
        std::vector<std::string> fromTarget;
        for (const std::string& line : expected)
            if (std::stoull(line.substr(0, line.find(' '))) >= playback.seekTarget) fromTarget.push_back(line);
        EXPECT_EQ(rig.TakeAll(), fromTarget.size());
        EXPECT_EQ(Describe(tap.Pictures(), expected.size()), fromTarget);
    }
}

INSTANTIATE_TEST_SUITE_P(Media, VpxDecoderPlayback,
                         ::testing::Values(PlaybackCase{"vp8_vorbis.webm", false, 1000000000},
                                           PlaybackCase{"vp9_vorbis.webm", false, 1300000000},
                                           PlaybackCase{"vp9_alpha.webm", true, 500000000},
                                           PlaybackCase{"odd_vp8_alpha.webm", true, 600000000}),
                         [](const ::testing::TestParamInfo<PlaybackCase>& param) {
                             return TestName(param.param.fixture);
                         });
