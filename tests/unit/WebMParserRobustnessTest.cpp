// WebMParser on damaged files: every prefix of two fixtures and seeded random corruptions of
// each fixture open or fail cleanly, read to an end (with a seek now and then), and leave no
// tracked block behind. A hang trips the guards of the queue helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "EbmlWriter.h"
#include "TestSupport.h"
#include "WebMParserTestSupport.h"

namespace {

using TestSupport::MemoryBalance;

constexpr Milliseconds kRunGuard{60000};  // a guard against a hang only, for a slow sanitizer build

// One parser over the bytes: waits for the open, takes everything, optionally seeks once and
// takes everything again, then tears down. Fails the test on a hang or a lost block.
void RunParser(const std::vector<uint8_t>& bytes, bool seek, uint64_t seekTarget, const std::string& what) {
    MemoryBalance balance;
    ParserUnderTest run(bytes);
    ASSERT_TRUE(ParserUnderTest::WaitFor([&] { return run->IsMetadataReady() || run->GetError() != 0; }, kRunGuard))
        << what;
    if (!run->IsMetadataReady()) {
        EXPECT_EQ(run->GetError(), MetadataUnreadable) << what;
        return;
    }
    run.DrainToEnd(nullptr, nullptr, kRunGuard);
    if (!seek || run->GetError() != 0) return;
    run->Seek(seekTarget);
    run.DrainToEnd(nullptr, nullptr, kRunGuard);
}

std::vector<uint8_t> Fixture(const std::string& name) { return MemoryStream::LoadFile(TestSupport::MediaPath(name)); }

// Every length up to the first Cluster, then `spread` lengths evenly over the rest.
std::vector<size_t> PrefixLengths(const std::vector<uint8_t>& bytes, size_t spread) {
    std::vector<size_t> lengths;
    std::vector<size_t> clusters = Ebml::ClusterOffsets(bytes);
    const size_t head = std::min((clusters.empty() ? bytes.size() : clusters[0]) + 16, bytes.size());
    for (size_t length = 0; length <= head; ++length) lengths.push_back(length);
    for (size_t i = 1; i <= spread; ++i) lengths.push_back(head + (bytes.size() - head) * i / spread);
    return lengths;
}

TEST(WebMParserRobustness, PeerMediaReadsToItsEndOrFailsToOpen) {
    std::error_code error;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(TestSupport::PeerMediaPath(""), error)) {
        std::string name = entry.path().filename().string();
        if (name.size() > 5 && (name.rfind(".webm") == name.size() - 5 || name.rfind(".mkv") == name.size() - 4))
            names.push_back(name);
    }
    if (names.empty()) GTEST_SKIP() << "no peer media";
    for (const std::string& name : names) {
        MemoryBalance balance;
        ParserUnderTest run(MemoryStream::LoadFile(TestSupport::PeerMediaPath(name)));
        const bool refused = name == "rustav_single_stream_vp9.mkv" || name == "libwebm_invalid_vp9_bitstream-bug_1416.webm";
        ASSERT_EQ(run.WaitForMetadata(), !refused) << name;
        if (refused) {
            EXPECT_EQ(run->GetError(), MetadataUnreadable) << name;
            continue;
        }
        std::vector<QueuedItem> video, audio;
        run.DrainToEnd(&video, &audio, kRunGuard);
        EXPECT_EQ(run->GetError(), 0) << name;
        EXPECT_GT(video.size() + audio.size(), 0u) << name;
        run->Seek(run->GetDuration() / 2);
        video.clear();
        run.DrainToEnd(&video, nullptr, kRunGuard);
        if (run->GetVideoQueue() != nullptr) {
            ASSERT_FALSE(video.empty()) << name;
            EXPECT_TRUE(video.front().marker) << name;
        }
    }
}

class WebMParserPrefix : public ::testing::TestWithParam<const char*> {};

TEST_P(WebMParserPrefix, EveryLengthUpToTheFirstClusterThenAnEvenSpread) {
    std::vector<uint8_t> bytes = Fixture(GetParam());
    ASSERT_FALSE(bytes.empty()) << GetParam();
    std::vector<size_t> lengths = PrefixLengths(bytes, 500);
    for (size_t i = 0; i < lengths.size(); ++i) {
        std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(lengths[i]));
        RunParser(prefix, i % 8 == 0, 1000000000, std::string(GetParam()) + " cut at " + std::to_string(lengths[i]));
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WebMParserPrefix, ::testing::Values("vp8_alpha.webm", "live_vp8_vorbis.webm"));

// Changes a few bytes: single bits, random bytes, or runs of 0x00 / 0xFF that make sizes huge
// or unknown. Half of the runs aim at the first 4 KiB, where the headers and Tracks lie.
std::vector<uint8_t> Corrupt(std::vector<uint8_t> bytes, std::mt19937& random) {
    std::uniform_int_distribution<int> kind(0, 3);
    std::uniform_int_distribution<int> count(1, 8);
    const size_t span = random() % 2 == 0 ? std::min<size_t>(bytes.size(), 4096) : bytes.size();
    for (int n = count(random); n > 0; --n) {
        size_t at = random() % span;
        switch (kind(random)) {
            case 0: bytes[at] = static_cast<uint8_t>(bytes[at] ^ (1u << (random() % 8))); break;
            case 1: bytes[at] = static_cast<uint8_t>(random()); break;
            case 2:
                for (size_t i = at; i < std::min(bytes.size(), at + 8); ++i) bytes[i] = 0xFF;
                break;
            default:
                for (size_t i = at; i < std::min(bytes.size(), at + 4); ++i) bytes[i] = 0x00;
                break;
        }
    }
    return bytes;
}

class WebMParserCorruption : public ::testing::TestWithParam<const char*> {};

TEST_P(WebMParserCorruption, FiveHundredSeededRandomCorruptions) {
    std::vector<uint8_t> bytes = Fixture(GetParam());
    if (bytes.empty()) GTEST_SKIP() << "no fixture " << GetParam();
    for (uint32_t seed = 1; seed <= 500; ++seed) {
        std::mt19937 random(seed);
        std::vector<uint8_t> damaged = Corrupt(bytes, random);
        RunParser(damaged, seed % 4 == 0, random() % 3000000000u, std::string(GetParam()) + " seed " + std::to_string(seed));
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WebMParserCorruption,
                         ::testing::Values("vp8_vorbis.webm", "vp9_vorbis.webm", "vp8_alpha.webm", "vp9_alpha.webm",
                                           "odd_vp8_alpha.webm", "odd_vp9.webm", "vp9_444.webm", "vp9_422.webm",
                                           "video_only_vp9.webm", "audio_only_vorbis.webm", "live_vp8_vorbis.webm",
                                           "laced_vorbis.webm", "laced_ebml_vorbis.webm", "long_vp8_vorbis.webm",
                                           "cues_front.webm", "matroska_doctype.mkv"));

}  // namespace
