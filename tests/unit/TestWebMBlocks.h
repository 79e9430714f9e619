// The blocks of a fixture's video track read straight from the file, independently of the
// module's own demuxer, so that decoder checks do not depend on it. Just enough Matroska for
// the committed fixtures: known or unknown element sizes, SimpleBlocks and BlockGroups with
// BlockAdditions, unlaced video blocks. Anything else fails the calling test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

// Loads a whole file into memory and walks its element tree recursively, gathering the first video
// track's blocks in file order. Container elements recurse from Visit back into Walk, while leaves
// store what they hold in reader members that later elements depend on: the track number selects
// blocks, and the timecode scale and latest cluster time turn their relative times into
// nanoseconds. Info and Tracks therefore have to come before the Clusters. Problems are reported
// as test failures, not through return values.
struct WebMVideoBlock {
    uint64_t timestamp = 0;  // ns
    std::vector<uint8_t> frame;
    bool hasAddition = false;  // BlockAddID 1
    std::vector<uint8_t> addition;
};

struct WebMVideoTrack {
    std::string codecId;  // "V_VP8" or "V_VP9"
    std::vector<WebMVideoBlock> blocks;
};

class WebMBlockReader {
public:
    // An unreadable file gives an empty buffer, which fails the first expectation; the walk then
    // does nothing and an empty track is returned. The expectations are non-fatal, so the caller
    // gets a result either way.
    static WebMVideoTrack Read(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        WebMBlockReader reader(std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {}));
        EXPECT_FALSE(reader.m_data.empty()) << "cannot read " << path;
        reader.Walk(0, reader.m_data.size());
        EXPECT_FALSE(reader.m_track.codecId.empty()) << path << ": no video track";
        return reader.m_track;
    }

private:
    enum : uint32_t {
        kSegment = 0x18538067,
        kInfo = 0x1549A966,
        kTimecodeScale = 0x2AD7B1,
        kTracks = 0x1654AE6B,
        kTrackEntry = 0xAE,
        kTrackNumber = 0xD7,
        kTrackType = 0x83,
        kCodecId = 0x86,
        kCluster = 0x1F43B675,
        kClusterTimecode = 0xE7,
        kSimpleBlock = 0xA3,
        kBlockGroup = 0xA0,
        kBlock = 0xA1,
        kBlockAdditions = 0x75A1,
        kBlockMore = 0xA6,
        kBlockAddId = 0xEE,
        kBlockAdditional = 0xA5,
    };
    // Cannot clash with a real size, since a size field carries at most 56 value bits.
    static constexpr uint64_t kUnknownSize = ~uint64_t{0};

    explicit WebMBlockReader(std::vector<uint8_t> data) : m_data(std::move(data)) {}

    // A variable-length integer; ids keep their length marker, sizes lose it.
    bool ReadVint(size_t& position, size_t end, bool keepMarker, uint64_t& value) const {
        if (position >= end) return false;
        uint8_t first = m_data[position];
        // The leading zero bits of the first byte give the length: 0x40 has one, so the integer
        // takes two bytes. A zero byte runs the count to 9 and is rejected below.
        int length = 1;
        while (length <= 8 && (first & (0x80 >> (length - 1))) == 0) ++length;
        if (length > 8 || position + static_cast<size_t>(length) > end) return false;
        // For a size of 0x40 0x02 the mask 0x3F clears the marker, leaving 0, and the loop then
        // appends 0x02 to give 2.
        value = keepMarker ? first : first & (0xFFu >> length);
        bool allOnes = value == (0xFFu >> length);
        for (int i = 1; i < length; ++i) {
            value = value << 8 | m_data[position + static_cast<size_t>(i)];
            allOnes = allOnes && m_data[position + static_cast<size_t>(i)] == 0xFF;
        }
        position += static_cast<size_t>(length);
        // A size whose value bits are all ones means unknown, for example the single byte 0xFF.
        // Ids are exempt because they keep their marker.
        if (!keepMarker && allOnes) value = kUnknownSize;
        return true;
    }

    uint64_t UnsignedAt(size_t position, size_t size) const {
        uint64_t value = 0;
        for (size_t i = 0; i < size; ++i) value = value << 8 | m_data[position + i];
        return value;
    }

    // Visits the elements in [position, end); containers are entered, leaves handled.
    void Walk(size_t position, size_t end) {
        while (position < end) {
            uint64_t id = 0, size = 0;
            if (!ReadVint(position, end, true, id) || !ReadVint(position, end, false, size)) {
                ADD_FAILURE() << "bad element header at " << position;
                return;
            }
            // An unknown or overlong size is cut to the parent's end. After a Cluster of unknown
            // size, the following Clusters are thus visited as its children, which works because
            // Visit accepts any id at any depth. Comparing with the remaining bytes avoids
            // overflow in the addition.
            size_t childEnd = size == kUnknownSize || size > end - position ? end : position + static_cast<size_t>(size);
            Visit(static_cast<uint32_t>(id), position, childEnd);
            position = childEnd;
        }
    }

    void Visit(uint32_t id, size_t position, size_t end) {
        switch (id) {
            case kSegment:
            case kInfo:
            case kTracks:
            case kCluster:
            case kBlockGroup:
                // Starts each group empty so that no frame or addition carries over from the one
                // before.
                if (id == kBlockGroup) m_group = {};
                Walk(position, end);
                if (id == kBlockGroup) FinishGroup();
                break;
            case kTrackEntry:
                m_entry = {};
                Walk(position, end);
                // Type 1 is video. Only the first such track is taken; 0 means none has been found
                // yet.
                if (m_entry.type == 1 && m_videoTrack == 0) {
                    m_videoTrack = m_entry.number;
                    m_track.codecId = m_entry.codec;
                }
                break;
            case kBlockAdditions:
            case kBlockMore:
                // Reset for each BlockMore, or an id from the previous one would apply to an entry
                // that omits its own.
                if (id == kBlockMore) m_addId = 1;  // BlockAddID defaults to 1
                Walk(position, end);
                break;
            case kTimecodeScale: m_timecodeScale = UnsignedAt(position, end - position); break;
            case kTrackNumber: m_entry.number = UnsignedAt(position, end - position); break;
            case kTrackType: m_entry.type = UnsignedAt(position, end - position); break;
            case kCodecId:
                m_entry.codec.assign(m_data.begin() + static_cast<long>(position),
                                     m_data.begin() + static_cast<long>(end));
                break;
            case kClusterTimecode: m_clusterTime = UnsignedAt(position, end - position); break;
            case kBlockAddId: m_addId = UnsignedAt(position, end - position); break;
            case kBlockAdditional:
                // Additions with other ids are dropped.
                if (m_addId == 1) {
                    m_group.block.hasAddition = true;
                    m_group.block.addition.assign(m_data.begin() + static_cast<long>(position),
                                                  m_data.begin() + static_cast<long>(end));
                }
                break;
            case kSimpleBlock: {
                WebMVideoBlock block;
                if (ReadBlock(position, end, block)) m_track.blocks.push_back(std::move(block));
                break;
            }
            // Block and additions are collected in the same group, and ReadBlock sets only time
            // and frame, so an addition already stored survives.
            case kBlock: m_group.isVideo = ReadBlock(position, end, m_group.block); break;
            default: break;
        }
    }

    // Groups of other tracks are discarded here, together with any addition they gathered.
    void FinishGroup() {
        if (m_group.isVideo) m_track.blocks.push_back(m_group.block);
        m_group = {};
    }

    // True for an unlaced block of the video track; fills its time and frame.
    bool ReadBlock(size_t position, size_t end, WebMVideoBlock& block) {
        uint64_t track = 0;
        // The track number has variable length; after it come two bytes of relative time and one
        // of flags, hence the minimum of 3.
        if (!ReadVint(position, end, false, track) || end - position < 3) return false;
        if (track != m_videoTrack) return false;
        // The relative time is signed, so a block may lie before its Cluster's time.
        auto relative = static_cast<int16_t>(UnsignedAt(position, 2));
        uint8_t flags = m_data[position + 2];
        EXPECT_EQ(flags & 0x06, 0) << "laced video block: not needed by the fixtures";
        position += 3;
        // The sum is formed in signed arithmetic to allow for that: cluster time 1000 and relative
        // -20 give 980, which at the default scale is 980,000,000 ns.
        block.timestamp = static_cast<uint64_t>(static_cast<int64_t>(m_clusterTime) + relative) * m_timecodeScale;
        block.frame.assign(m_data.begin() + static_cast<long>(position), m_data.begin() + static_cast<long>(end));
        return true;
    }

    struct Entry {
        uint64_t number = 0;
        uint64_t type = 0;
        std::string codec;
    };
    struct Group {
        WebMVideoBlock block;
        bool isVideo = false;
    };

    std::vector<uint8_t> m_data;
    WebMVideoTrack m_track;
    Entry m_entry;
    Group m_group;
    uint64_t m_videoTrack = 0;
    // Nanoseconds per timecode unit; this default of 1 ms holds when the file gives no scale.
    uint64_t m_timecodeScale = 1000000;
    // In timecode units, not nanoseconds; applies to the blocks that follow until the next Cluster
    // replaces it.
    uint64_t m_clusterTime = 0;
    uint64_t m_addId = 1;
};

}  // namespace TestSupport
