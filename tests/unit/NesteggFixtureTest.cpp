// nestegg against real files: every committed fixture yields exactly the blocks of its
// reference list (made with independent tools), and the real-world files of other projects
// open or are refused as their description says, with every block read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "NesteggTestSupport.h"
#include "TestSupport.h"

namespace {

// Blank lines are dropped, so a trailing one doesn't count as a block. A file that can't be opened
// gives an empty list, which the caller's comparison of counts then reports.
std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// Finds the media files by their lists: "a.webm.packets" yields "a.webm". With the error code
// passed in, a missing directory gives an empty result instead of an exception.
std::vector<std::string> FixturesWithReferences() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(TestSupport::MediaPath(""), error)) {
        std::string name = entry.path().filename().string();
        const std::string suffix = ".packets";
        // The size check comes first, because the subtraction would wrap for a name shorter than
        // the suffix. It also leaves out a file called just ".packets".
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name.substr(0, name.size() - suffix.size()));
    }
    // Directory order is unspecified; sorting makes the fixtures run in the same order everywhere.
    std::sort(names.begin(), names.end());
    return names;
}

// The DocType "matroska" rewritten as "webm" padded with NULs, so that the blocks of a file
// nestegg refuses can still be compared.
void PretendWebM(std::vector<uint8_t>* bytes) {
    const std::string from = "matroska";
    // Only the first 64 bytes are searched, as the DocType stands in the EBML header at the start
    // and the same word further on must stay. The minimum keeps the range inside shorter files.
    auto found = std::search(bytes->begin(), bytes->begin() + std::min<size_t>(bytes->size(), 64), from.begin(), from.end());
    // std::search returns the end of the range when nothing matches; such a file is left as it is.
    if (found == bytes->begin() + std::min<size_t>(bytes->size(), 64)) return;
    // Four letters and four zeros replace exactly the eight letters of "matroska", so the
    // element's stated size and every later offset stay right.
    const char to[] = {'w', 'e', 'b', 'm', 0, 0, 0, 0};
    std::copy(to, to + 8, found);
}

TEST(NesteggFixtures, EveryBlockMatchesTheReferenceList) {
    std::vector<std::string> fixtures = FixturesWithReferences();
    // Without lists the loop would compare nothing and pass, so the test reports itself as
    // skipped.
    if (fixtures.empty()) GTEST_SKIP() << "no reference lists in " << TestSupport::MediaPath("");
    for (const std::string& name : fixtures) {
        std::vector<uint8_t> bytes = MemoryStream::LoadFile(TestSupport::MediaPath(name));
        ASSERT_FALSE(bytes.empty()) << name;
        // Changes only the copy in memory, and must run before NesteggFile opens the bytes.
        PretendWebM(&bytes);
        NesteggFile file(bytes);
        ASSERT_TRUE(file.Opened()) << name;
        int result = 1;
        std::vector<std::string> lines;
        for (const PacketRecord& record : ReadPackets(file.context, &result)) lines.push_back(ReferenceLine(record));
        EXPECT_EQ(result, 0) << name;
        std::vector<std::string> expected = ReadLines(TestSupport::MediaPath(name + ".packets"));
        // The counts are compared first, so the loop below can index both lists. It stops at the
        // first block that differs.
        ASSERT_EQ(lines.size(), expected.size()) << name;
        for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], expected[i]) << name << " block " << i;
    }
}

TEST(NesteggFixtures, MatroskaDocTypeIsRefused) {
    // Loaded without PretendWebM, so that nestegg sees the DocType as it is.
    std::vector<uint8_t> bytes = MemoryStream::LoadFile(TestSupport::MediaPath("matroska_doctype.mkv"));
    if (bytes.empty()) GTEST_SKIP() << "fixture missing";
    NesteggFile file(bytes);
    EXPECT_FALSE(file.Opened());
}

// What one file must give. For a file with `opens` false the remaining fields are not looked at.
struct PeerFile {
    const char* name;
    bool opens;
    size_t blocks;      // every block of the file (of any track)
    size_t additions;   // blocks with a BlockAdditional of ID 1
    int endResult;      // 0: clean end, -1: read error
};

// Block counts as the peer-media description lists them (BlockAdd column).
const PeerFile kPeerFiles[] = {
    {"nodeebml_test.webm", true, 443, 0, 0},
    {"moviepy_big_buck_bunny_432_433.webm", true, 88, 0, 0},
    {"ffmpegjs_test.webm", true, 236, 0, 0},
    {"moviepy_transparent.webm", true, 383, 150, 0},
    {"rustav_bbb-vp9-opus.webm", true, 75, 0, 0},
    {"libwebm_bbb_480p_vp9_opus_1second.webm", true, 75, 0, 0},
    {"mediabunny_trim-buck-bunny.webm", true, 371, 0, 0},
    {"mediabunny_transparency-faulty.webm", true, 300, 300, 0},
    {"mediabunny_transparency.webm", true, 541, 541, 0},
    {"mediabunny_vp9-alpha-padded-width.webm", true, 1, 1, 0},
    {"nodeebml_video-webm-codecs-vp8.webm", true, 51, 0, 0},
    {"libwebm_test_stereo_left_right.webm", true, 26, 0, 0},
    {"mediabunny_frames.webm", true, 100, 0, 0},
    {"hsebml_firefox-mrec-opus.webm", true, 262, 0, 0},
    {"tsebml_chrome57.webm", true, 307, 0, 0},
    {"tsebml_firefox55nightly.webm", true, 673, 0, 0},
    {"ebmlgo_sample.webm", true, 156, 0, 0},
    {"moviepy_no_duration.webm", true, 155, 0, 0},
    {"libwebm_invalid_vp9_bitstream-bug_1416.webm", false, 0, 0, 0},
    {"rustav_single_stream_vp9.mkv", false, 0, 0, 0},
    {"derived_vorbis-audio-only.webm", true, 261, 0, 0},
    {"derived_multi-audio.webm", true, 961, 0, 0},
    {"derived_truncated.webm", true, 239, 0, 0},  // the 240th block is cut off by the end
    {"derived_vp8a-odd-dimensions.webm", true, 150, 150, 0},
};

TEST(NesteggFixtures, PeerMediaOpensAsDescribedAndReadsEveryBlock) {
    // The README stands for the whole collection: without it the test is skipped, but once it is
    // there a missing or empty file from the table is a failure.
    if (!std::filesystem::exists(TestSupport::PeerMediaPath("README.md"))) GTEST_SKIP() << "no peer media";
    for (const PeerFile& peer : kPeerFiles) {
        std::vector<uint8_t> bytes = MemoryStream::LoadFile(TestSupport::PeerMediaPath(peer.name));
        ASSERT_FALSE(bytes.empty()) << peer.name;
        NesteggFile file(bytes);
        // Compares in both directions, so a file that should be refused but opens fails as well.
        ASSERT_EQ(file.Opened(), peer.opens) << peer.name;
        if (!peer.opens) continue;
        int result = 1;
        std::vector<PacketRecord> records = ReadPackets(file.context, &result);
        // Counts blocks and not additions. In moviepy_transparent.webm 150 of the 383 blocks carry
        // one, as the file has blocks without alpha too.
        size_t additions = static_cast<size_t>(
            std::count_if(records.begin(), records.end(), [](const PacketRecord& r) { return r.hasAdditional; }));
        EXPECT_EQ(records.size(), peer.blocks) << peer.name;
        EXPECT_EQ(additions, peer.additions) << peer.name;
        // Checked apart from the count, since reading may stop early with an error after the
        // expected number. derived_truncated.webm must give 239 blocks and still end with 0.
        EXPECT_EQ(result, peer.endResult) << peer.name;
    }
}

}  // namespace
