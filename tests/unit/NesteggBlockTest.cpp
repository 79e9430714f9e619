// nestegg's block reading: lacing, BlockGroups and their additions, Clusters of unknown size,
// skipped elements, timestamps, and every malformed or cut-short layout ending cleanly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EbmlWriter.h"
#include "NesteggTestSupport.h"

namespace {

using Ebml::Bytes;
using Ebml::Lacing;
namespace Id = Ebml::Id;

// nestegg reports tracks by their position in this list, from 0, and not by number: a block of
// track 2 comes back as track 1.
std::vector<Ebml::TrackSpec> AudioAndVideo() { return {Ebml::VideoTrack(1), Ebml::AudioTrack(2)}; }

// The scale is the length of one timecode tick in nanoseconds, so the default makes a tick 1 ms
// and timecode 8 becomes 8,000,000.
Bytes FileWith(const Bytes& clusters, uint64_t timecodeScale = 1000000) {
    return Ebml::File(AudioAndVideo(), clusters, Ebml::Info(timecodeScale));
}

// Each frame is filled from its own seed, index plus one, so swapped neighbours of equal size
// still compare as different. The cast wraps at 256 frames: the last one gets seed 0.
std::vector<Bytes> Frames(const std::vector<size_t>& sizes) {
    std::vector<Bytes> frames;
    for (size_t i = 0; i < sizes.size(); ++i) frames.push_back(Ebml::Frame(sizes[i], static_cast<uint8_t>(i + 1)));
    return frames;
}

TEST(NesteggBlocks, EachLacingYieldsTheFramesInOrder) {
    // 256 is the most a lace can hold, as its count is stored in one byte as the number of frames
    // less one. The sizes run from 0 to 6, so empty frames occur in the middle of a lace too.
    std::vector<size_t> many(256);
    for (size_t i = 0; i < many.size(); ++i) many[i] = i % 7;
    // The sizes are picked for their encodings. Xiph writes 300 as 255, 45 and an exact 255 as
    // 255, 0, where the closing zero is easily lost. EBML lacing stores the first size and then
    // signed differences, so 300 to 20 is -280 and 20 to 8000 is +7980, in vints of different
    // lengths. The last frame's size is never stored but is what remains of the block.
    const struct {
        const char* name;
        Lacing lacing;
        std::vector<size_t> sizes;
    } cases[] = {
        {"no lacing", Lacing::None, {1000}},
        {"Xiph", Lacing::Xiph, {300, 20, 0, 255, 700}},
        {"Xiph, one frame", Lacing::Xiph, {42}},
        {"Xiph, 256 frames", Lacing::Xiph, many},
        {"fixed", Lacing::Fixed, {50, 50, 50}},
        {"EBML, growing and shrinking", Lacing::Ebml, {300, 20, 8000, 3, 9}},
        {"EBML, 256 frames", Lacing::Ebml, many},
    };
    for (const auto& c : cases) {
        std::vector<Bytes> frames = Frames(c.sizes);
        NesteggFile file(FileWith(Ebml::Cluster(5, Ebml::SimpleBlock(2, 3, frames, c.lacing))));
        ASSERT_TRUE(file.Opened()) << c.name;
        // 1 is neither a clean end (0) nor an error (-1), so a result that was never set can't
        // pass for either.
        int result = 1;
        auto packets = ReadPackets(file.context, &result);
        EXPECT_EQ(result, 0) << c.name;
        ASSERT_EQ(packets.size(), 1u) << c.name;
        EXPECT_EQ(packets[0].track, 1u) << c.name;
        // Cluster timecode 5 plus block timecode 3 gives 8 ticks of 1 ms.
        EXPECT_EQ(packets[0].timestamp, 8000000u) << c.name;
        EXPECT_EQ(packets[0].frames, frames) << c.name;
        EXPECT_FALSE(packets[0].hasAdditional) << c.name;
    }
}

// A block payload written by hand after its header bytes: track 1, timecode 0, then flags.
Bytes RawBlock(const Bytes& afterTimecode) {
    // The 0x81 is the track number as a one-byte vint: the top bit marks the length and the rest
    // is the value 1. Two bytes of signed timecode follow.
    return Ebml::Element(Id::kSimpleBlock, Ebml::Join({Bytes{0x81, 0x00, 0x00}, afterTimecode}));
}

TEST(NesteggBlocks, MalformedBlocksAreReadErrors) {
    // After the flags comes the count less one. In the fixed case 2 means three frames, which 4
    // bytes can't share equally. In the first Xiph case a frame of 200 bytes is stated with 3
    // left. In the EBML cases 0x90 states 16 bytes with 2 left, 0x85 with a difference of -9 gives
    // 5 - 9 = -4, and 0xFF has all value bits set, which is reserved for an unknown size and is no
    // length.
    const struct {
        const char* name;
        Bytes block;
    } cases[] = {
        {"shorter than its header", Ebml::Element(Id::kSimpleBlock, Bytes{0x81, 0x00})},
        {"track number of length 0", Ebml::Element(Id::kSimpleBlock, Bytes{0x00, 0x00, 0x00, 0x80, 1})},
        {"lace count missing", RawBlock(Bytes{0x82})},
        {"Xiph sizes beyond the block", RawBlock(Bytes{0x82, 1, 200, 1, 2, 3})},
        {"Xiph lacing cut inside the sizes", RawBlock(Bytes{0x82, 2, 255, 255})},
        {"fixed lacing that does not divide", RawBlock(Bytes{0x84, 2, 1, 2, 3, 4})},
        {"EBML first size beyond the block", RawBlock(Bytes{0x86, 1, 0x90, 1, 2})},
        {"EBML difference below zero", RawBlock(Ebml::Join({Bytes{0x86, 2, 0x85}, Ebml::SignedVint(-9, 1), Bytes(20, 0)}))},
        {"EBML size vint all ones", RawBlock(Bytes{0x86, 1, 0xFF, 1, 2})},
    };
    for (const auto& c : cases) {
        // The bad block follows a good one in the same Cluster, so the error must come from the
        // bad block and must not cost the packet already read. Opening still succeeds, as blocks
        // are read only by nestegg_read_packet.
        NesteggFile file(FileWith(Ebml::Join({Ebml::Cluster(0, Ebml::Join({Ebml::SimpleBlock(1, 0, Frames({4})), c.block}))})));
        ASSERT_TRUE(file.Opened()) << c.name;
        int result = 1;
        auto packets = ReadPackets(file.context, &result);
        EXPECT_EQ(packets.size(), 1u) << c.name;  // the good block before it
        EXPECT_EQ(result, -1) << c.name;
        nestegg_packet* packet = nullptr;
        // After an error the context doesn't resume at a later element: a further call fails as
        // well and hands out no packet, so a caller can simply stop at the first -1.
        EXPECT_EQ(nestegg_read_packet(file.context, &packet), -1) << c.name << ": errors stick";
        EXPECT_EQ(packet, nullptr);
    }
}

TEST(NesteggBlocks, BlockGroupsCarryTheirAdditions) {
    Bytes alpha = Ebml::Frame(77, 9);
    std::vector<std::pair<uint64_t, Bytes>> twenty;
    // IDs 2 to 21 fill twenty additions before ID 1 arrives as the twenty-first. The reader keeps
    // a limited number per block, so this alpha is dropped while the block itself is still
    // returned.
    for (uint64_t id = 2; id < 22; ++id) twenty.emplace_back(id, Ebml::Frame(3, 3));
    twenty.emplace_back(1, alpha);  // past the kept ones
    // A group with a duration but no Block has nothing to return. It must be passed over without
    // an error and without a packet.
    Bytes groupWithoutBlock = Ebml::Element(Id::kBlockGroup, Ebml::Uint(Id::kBlockDuration, 40));
    Bytes children = Ebml::Join({
        Ebml::BlockGroup(1, 0, Ebml::Frame(500, 1), {{1, alpha}}),
        Ebml::BlockGroup(1, 40, Ebml::Frame(10, 2), {{0, alpha}}),    // BlockAddID left out: 1
        Ebml::BlockGroup(1, 80, Ebml::Frame(10, 3), {{2, alpha}}),    // another ID only
        groupWithoutBlock,
        Ebml::BlockGroup(1, 120, Ebml::Frame(10, 4)),                 // no additions
        Ebml::BlockGroup(1, 160, Ebml::Frame(10, 5), twenty),
    });
    NesteggFile file(FileWith(Ebml::Cluster(0, children)));
    ASSERT_TRUE(file.Opened());
    int result = 1;
    auto packets = ReadPackets(file.context, &result);
    EXPECT_EQ(result, 0);
    // Six groups give five packets, so from index 3 on the packets are one behind the groups:
    // packets[3] is the group at 120 and packets[4] the one at 160.
    ASSERT_EQ(packets.size(), 5u);
    EXPECT_EQ(packets[0].frames[0].size(), 500u);
    EXPECT_EQ(packets[0].additional, alpha);
    EXPECT_EQ(packets[1].additional, alpha);
    EXPECT_FALSE(packets[2].hasAdditional);
    EXPECT_FALSE(packets[3].hasAdditional);
    EXPECT_FALSE(packets[4].hasAdditional);
    EXPECT_EQ(packets[4].timestamp, 160000000u);
}

TEST(NesteggBlocks, AdditionsOfOtherIdsAreFoundByTheirId) {
    Bytes other = Ebml::Frame(5, 7);
    NesteggFile file(FileWith(Ebml::Cluster(0, Ebml::BlockGroup(1, 0, Ebml::Frame(10, 1), {{4, other}}))));
    ASSERT_TRUE(file.Opened());
    nestegg_packet* packet = nullptr;
    ASSERT_EQ(nestegg_read_packet(file.context, &packet), 1);
    ASSERT_NE(packet, nullptr);
    unsigned char* data = nullptr;
    size_t length = 0;
    // The lookup goes by ID and not by position: asking for ID 1 fails although the block does
    // have an addition.
    EXPECT_EQ(nestegg_packet_additional_data(packet, 1, &data, &length), -1);
    ASSERT_EQ(nestegg_packet_additional_data(packet, 4, &data, &length), 0);
    // The bytes are copied out for the comparison while the packet is still held, as the pointer
    // leads into the packet's own memory.
    EXPECT_EQ(Bytes(data, data + length), other);
    unsigned int count = 0;
    ASSERT_EQ(nestegg_packet_count(packet, &count), 0);
    // Valid frame indexes run from 0 to count - 1, so count itself is the first one that must be
    // refused.
    EXPECT_EQ(nestegg_packet_data(packet, count, &data, &length), -1);
    nestegg_free_packet(packet);
}

// DiscardPadding is a signed integer of 0 to 8 bytes in a BlockGroup; a SimpleBlock or a group
// without it states none.
TEST(NesteggBlocks, BlockGroupsCarryTheirDiscardPadding) {
    constexpr uint64_t kDiscardPadding = 0x75A2;
    // Values are big-endian with the sign in the top bit of the first byte present. 0xCE0000 is
    // 13500416 unsigned; the top bit is set, so 2^24 is taken off, which leaves -3276800. The
    // eight-byte value starts with zero bytes and stays positive: 0xCDFE60 is 13500000.
    const struct {
        const char* name;
        Bytes value;  // the element's payload; empty: no element
        int result;
        int64_t padding;
    } cases[] = {
        {"none", Bytes(), -1, 0},
        {"one byte", Bytes{0x40}, 0, 64},
        {"three bytes", Bytes{0xCE, 0x00, 0x00}, 0, -3276800},  // sign-extended
        {"eight bytes", Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0xCD, 0xFE, 0x60}, 0, 13500000},
        {"empty", Bytes{0x00}, 0, 0},
    };
    for (const auto& c : cases) {
        Bytes group = Ebml::Element(Id::kBlock, Ebml::BlockPayload(2, 0, {Ebml::Frame(10, 1)}, Lacing::None, 0));
        if (!c.value.empty()) Ebml::Append(group, Ebml::Element(kDiscardPadding, c.value));
        // The SimpleBlock behind the group shows that a padding belongs to its own packet only:
        // the second read must report none even when the group stated one.
        NesteggFile file(FileWith(Ebml::Cluster(0, Ebml::Join({Ebml::Element(Id::kBlockGroup, group),
                                                                Ebml::SimpleBlock(2, 20, {Ebml::Frame(10, 2)})}))));
        ASSERT_TRUE(file.Opened()) << c.name;
        nestegg_packet* packet = nullptr;
        ASSERT_EQ(nestegg_read_packet(file.context, &packet), 1) << c.name;
        // The "none" case expects 0 here as well, so a failed query must leave the output as it
        // was.
        int64_t padding = 0;
        EXPECT_EQ(nestegg_packet_discard_padding(packet, &padding), c.result) << c.name;
        EXPECT_EQ(padding, c.padding) << c.name;
        nestegg_free_packet(packet);
        ASSERT_EQ(nestegg_read_packet(file.context, &packet), 1) << c.name;
        EXPECT_EQ(nestegg_packet_discard_padding(packet, &padding), -1) << c.name;
        nestegg_free_packet(packet);
    }
    // With both pointers null the call must return -1 before it touches either.
    EXPECT_EQ(nestegg_packet_discard_padding(nullptr, nullptr), -1);
}

TEST(NesteggBlocks, ClustersOfUnknownSizeEndAtTheNextTopLevelElement) {
    Bytes block = Ebml::SimpleBlock(1, 0, Frames({6}));
    // With no size to count down, a Cluster ends only where an ID appears that can't be its child.
    // The four here end at another Cluster, at Tags, at Cues and at the end of the data. The Void
    // and the 5000 unknown bytes lie inside a Cluster and must not end it, or the block behind
    // them would be lost.
    Bytes clusters = Ebml::Join({
        Ebml::Cluster(0, Ebml::Join({block, Ebml::Void(3)}), true),
        Ebml::Cluster(100, block, true),
        Ebml::Element(Id::kTags, Bytes(10, 0)),
        Ebml::Cluster(200, Ebml::Join({Ebml::Element(0x4D80, Bytes(5000, 1)), block}), true),  // unknown child skipped
        Ebml::Element(Id::kCues, Bytes()),
        Ebml::Cluster(300, block, true),
    });
    // With a Segment of unknown size as well, no enclosing length is left to stop the last
    // Cluster, and the end of the file has to do it.
    for (bool unknownSegment : {false, true}) {
        NesteggFile file(Ebml::Join({Ebml::EbmlHeader(),
                                     Ebml::Segment(Ebml::Join({Ebml::Info(), Ebml::Tracks(AudioAndVideo()), clusters}),
                                                   unknownSegment)}));
        ASSERT_TRUE(file.Opened());
        int result = 1;
        auto packets = ReadPackets(file.context, &result);
        EXPECT_EQ(result, 0);
        ASSERT_EQ(packets.size(), 4u);
        // The Clusters start at 0, 100, 200 and 300 ticks, so packet i lies at i times 100 ms. A
        // skipped or repeated Cluster would shift the row.
        for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i].timestamp, i * 100000000u);
    }
}

TEST(NesteggBlocks, ANewStreamAfterTheClustersEndsTheData) {
    Bytes first = Ebml::File(AudioAndVideo(), Ebml::Cluster(0, Ebml::SimpleBlock(1, 0, Frames({6})), true));
    // A second complete file follows the first. Its EBML header stops the reading: the second
    // block is not returned, and the stop counts as a clean end and not as an error.
    Bytes chained = Ebml::Join({first, first});
    NesteggFile file(chained);
    ASSERT_TRUE(file.Opened());
    int result = 1;
    EXPECT_EQ(ReadPackets(file.context, &result).size(), 1u);
    EXPECT_EQ(result, 0);
}

TEST(NesteggBlocks, SkipsWhatItDoesNotKnow) {
    // Elements to skip appear at two levels: a Void and an unknown ID between the top-level
    // elements, and a CRC-32 and a block of an undeclared track inside the Cluster. None of them
    // may end the reading or come out as a packet.
    Bytes clusters = Ebml::Join({
        Ebml::Void(10000),  // skipped by seeking
        Ebml::Element(0x4D81, Bytes(3, 0)),
        Ebml::Cluster(0, Ebml::Join({Ebml::Element(Id::kCrc32, Bytes(4, 0)), Ebml::SimpleBlock(9, 0, Frames({6})),
                                     Ebml::SimpleBlock(1, 0, Frames({7}))})),
    });
    NesteggFile file(FileWith(clusters));
    ASSERT_TRUE(file.Opened());
    int result = 1;
    auto packets = ReadPackets(file.context, &result);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(packets.size(), 1u);  // the block of undeclared track 9 is left out
    // The two blocks differ in size, 6 and 7 bytes, so a 7 proves that the block of track 1 was
    // the one kept.
    EXPECT_EQ(packets[0].Sizes(), std::vector<size_t>{7});
}

TEST(NesteggBlocks, TimestampsAndTheirLimits) {
    // A timestamp is (Cluster timecode + relative) * scale, and each step has its own limit. 100 -
    // 101 falls below zero. 2^60 * 1,000,000 overflows in the product. UINT64_MAX - 5 + 5 just
    // fits, while + 6 would wrap to 0 in the sum, which at scale 1 no check of the product would
    // notice.
    const struct {
        const char* name;
        uint64_t scale;
        uint64_t clusterTimecode;
        int16_t relative;
        int result;
        uint64_t timestamp;
    } cases[] = {
        {"positive offset", 1000000, 1000, 250, 1, 1250000000},
        {"negative offset", 1000000, 1000, -250, 1, 750000000},
        {"scale 1", 1, 1000, 0, 1, 1000},
        {"before zero", 1000000, 100, -101, -1, 0},
        {"beyond 64 bits", 1000000, uint64_t{1} << 60, 0, -1, 0},
        {"largest that fits", 1, UINT64_MAX - 5, 5, 1, UINT64_MAX},
        {"timecode plus offset beyond 64 bits", 1, UINT64_MAX - 5, 6, -1, 0},
    };
    for (const auto& c : cases) {
        NesteggFile file(FileWith(Ebml::Cluster(c.clusterTimecode, Ebml::SimpleBlock(1, c.relative, Frames({3}))), c.scale));
        ASSERT_TRUE(file.Opened()) << c.name;
        nestegg_packet* packet = nullptr;
        ASSERT_EQ(nestegg_read_packet(file.context, &packet), c.result) << c.name;
        // The error cases hand out no packet, so there is no timestamp to compare and nothing to
        // free.
        if (packet == nullptr) continue;
        uint64_t timestamp = 0;
        nestegg_packet_tstamp(packet, &timestamp);
        EXPECT_EQ(timestamp, c.timestamp) << c.name;
        nestegg_free_packet(packet);
    }
}

TEST(NesteggBlocks, MalformedLayoutsAreReadErrors) {
    Bytes block = Ebml::SimpleBlock(1, 0, Frames({4}));
    // A block's time is relative to its Cluster, so one before the timecode has no base. The next
    // two state sizes that run past their parent's known end. BlockGroup and Tags may not leave
    // their size open as Segment and Cluster may. 0x08 has four leading zero bits, which makes an
    // ID of five bytes where four is the limit. An integer holds at most eight bytes.
    const struct {
        const char* name;
        Bytes clusters;
    } cases[] = {
        {"block before the Cluster's timecode", Ebml::Element(Id::kCluster, block)},
        {"child larger than its Cluster", Ebml::Element(Id::kCluster, Ebml::Join({Ebml::Uint(Id::kTimecode, 0),
                                                                              Ebml::Header(Id::kSimpleBlock, 50), block}))},
        {"Cluster larger than the Segment", Ebml::Join({Ebml::Header(Id::kCluster, 1000), Ebml::Uint(Id::kTimecode, 0)})},
        {"BlockGroup of unknown size",
         Ebml::Cluster(0, Ebml::Join({Ebml::UnknownSizeElement(Id::kBlockGroup, Ebml::Element(Id::kBlock, Bytes(6, 0x81)))}))},
        {"Tags of unknown size", Ebml::Join({Ebml::Cluster(0, block), Ebml::UnknownSizeElement(Id::kTags, Bytes(4, 0))})},
        {"element ID longer than 4 bytes", Ebml::Join({Ebml::Cluster(0, block), Bytes{0x08, 1, 2, 3, 4}, Ebml::SizeBytes(0)})},
        {"integer of 9 bytes", Ebml::Cluster(0, Ebml::Element(Id::kTimecode, Bytes(9, 0)))},
    };
    for (const auto& c : cases) {
        NesteggFile file(FileWith(c.clusters));
        ASSERT_TRUE(file.Opened()) << c.name;
        int result = 1;
        // The packets are ignored, since some layouts have a good block before the fault and
        // others have none. Only the way the reading ends is compared.
        ReadPackets(file.context, &result);
        EXPECT_EQ(result, -1) << c.name;
    }
}

TEST(NesteggBlocks, StatedSizesAboveTheCapsAreReadErrors) {
    // Two cases lie one byte above their cap. 2^56 - 2 is the largest size that an 8-byte vint can
    // state, as all ones means unknown. Only headers are written, without the payload they
    // promise.
    const struct {
        const char* name;
        Bytes element;
    } cases[] = {
        {"block above 1 GiB", Ebml::Header(Id::kSimpleBlock, (uint64_t{1} << 30) + 1)},
        {"block of 2^56 - 2 bytes", Ebml::Header(Id::kSimpleBlock, (uint64_t{1} << 56) - 2, 8)},
        {"addition above 16 MiB",
         Ebml::Element(Id::kBlockGroup, Ebml::Element(Id::kBlockAdditions,
                                                      Ebml::Element(Id::kBlockMore, Ebml::Header(Id::kBlockAdditional,
                                                                                                 (uint64_t{16} << 20) + 1))))},
    };
    for (const auto& c : cases) {
        // Unknown sizes all the way up, so that only the caps bound the element.
        Bytes cluster = Ebml::UnknownSizeElement(Id::kCluster, Ebml::Join({Ebml::Uint(Id::kTimecode, 0), c.element}));
        Bytes bytes = Ebml::Join({Ebml::EbmlHeader(),
                                  Ebml::Segment(Ebml::Join({Ebml::Info(), Ebml::Tracks(AudioAndVideo()), cluster}), true)});
        // 0xA0 is the first byte of the BlockGroup's ID, so this picks out the addition case.
        if (c.element[0] == 0xA0) {  // the BlockGroup's own size is real: give the Segment room
            bytes = Ebml::File(AudioAndVideo(), Ebml::Cluster(0, c.element));
        }
        NesteggFile file(bytes);
        ASSERT_TRUE(file.Opened()) << c.name;
        int result = 1;
        ReadPackets(file.context, &result);
        EXPECT_NE(result, 1) << c.name;
        // No single read may ask for more than 64 KiB, so a stated size never turns directly into
        // a request of that size.
        EXPECT_LE(file.stream.LargestRead(), 64u << 10) << c.name;
    }
}

TEST(NesteggBlocks, AHugeBlockOfAShortFileCostsOnlyTheBytesThatExist) {
    // 512 MiB stated, 100 bytes present: a clean end without reading ahead of the data.
    Bytes cluster = Ebml::UnknownSizeElement(
        Id::kCluster, Ebml::Join({Ebml::Uint(Id::kTimecode, 0), Ebml::Header(Id::kSimpleBlock, uint64_t{512} << 20),
                                  Bytes{0x81, 0, 0, 0x80}, Bytes(96, 7)}));
    NesteggFile file(Ebml::Join({Ebml::EbmlHeader(),
                                 Ebml::Segment(Ebml::Join({Ebml::Info(), Ebml::Tracks(AudioAndVideo()), cluster}), true)}));
    ASSERT_TRUE(file.Opened());
    int result = 1;
    EXPECT_TRUE(ReadPackets(file.context, &result).empty());
    EXPECT_EQ(result, 0);
    EXPECT_LE(file.stream.LargestRead(), 64u << 10);
}

// Three Clusters of three blocks each, nine packets in all: a SimpleBlock, a Xiph lace and a
// BlockGroup with an addition. Cutting this file can therefore hit each of these forms.
Bytes SmallFile() {
    Bytes clusters;
    for (uint64_t c = 0; c < 3; ++c) {
        Bytes children = Ebml::Join({Ebml::SimpleBlock(1, 0, Frames({40})), Ebml::SimpleBlock(2, 5, Frames({10, 12}), Lacing::Xiph),
                                     Ebml::BlockGroup(1, 20, Ebml::Frame(30, 1), {{1, Ebml::Frame(9, 2)}})});
        // Only the middle Cluster has an unknown size, so reading has to pass from a known size to
        // an unknown one and back.
        Ebml::Append(clusters, Ebml::Cluster(c * 100, children, c == 1));
    }
    return FileWith(clusters);
}

TEST(NesteggBlocks, EveryPrefixEndsCleanlyWithTheCompleteBlocks) {
    const Bytes whole = SmallFile();
    NesteggFile reference(whole);
    ASSERT_TRUE(reference.Opened());
    std::vector<PacketRecord> all = ReadPackets(reference.context);
    ASSERT_EQ(all.size(), 9u);
    size_t opened = 0;
    // The lengths run from no bytes up to and including the whole file, so the cut falls once at
    // every position, also inside IDs, sizes and lace tables.
    for (size_t length = 0; length <= whole.size(); ++length) {
        NesteggFile file(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
        // A prefix that ends too early can't be opened, and there are no packets to compare.
        if (!file.Opened()) continue;
        ++opened;
        int result = 1;
        std::vector<PacketRecord> packets = ReadPackets(file.context, &result);
        // Running out of bytes is a clean end wherever the cut falls, unlike a size that
        // contradicts its parent, which is an error.
        ASSERT_EQ(result, 0) << "prefix " << length;
        ASSERT_LE(packets.size(), all.size());
        // A block that was cut must be left out and not returned short: each packet of the prefix
        // has to equal the one at the same place in the whole file.
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].timestamp, all[i].timestamp) << length;
            EXPECT_EQ(packets[i].frames, all[i].frames) << length;
        }
    }
    // Without this the test would pass even if no prefix opened at all.
    EXPECT_GT(opened, 0u);
}

TEST(NesteggBlocks, AStreamErrorIsAReadError) {
    const Bytes whole = SmallFile();
    NesteggFile file(whole);
    ASSERT_TRUE(file.Opened());
    // Set only after opening, so the header reads succeed. The last BlockGroup holds 39 bytes of
    // payload, so 20 bytes before the end lies inside it and the ninth packet can't be completed.
    // A failing stream must give -1, where a file that merely ends there gives 0.
    file.stream.FailReadsFrom(static_cast<int64_t>(whole.size() - 20));
    int result = 1;
    auto packets = ReadPackets(file.context, &result);
    EXPECT_EQ(result, -1);
    EXPECT_LT(packets.size(), 9u);
}

TEST(NesteggBlocks, NullArgumentsAreRefused) {
    nestegg_packet* packet = nullptr;
    EXPECT_EQ(nestegg_read_packet(nullptr, &packet), -1);
    unsigned int value = 0;
    uint64_t timestamp = 0;
    EXPECT_EQ(nestegg_packet_track(nullptr, &value), -1);
    EXPECT_EQ(nestegg_packet_tstamp(nullptr, &timestamp), -1);
    EXPECT_EQ(nestegg_packet_count(nullptr, &value), -1);
    // Freeing null must simply return, so callers may free without a check.
    nestegg_free_packet(nullptr);
}

}  // namespace
