// Whole WebM files with fake payloads and an exactly known block list, for demuxer tests that
// need a layout no fixture has: any track order, Cues in front, at the back, missing or only
// reachable by reading, Clusters of unknown size, no Duration, many Clusters.
#pragma once

#include <cstdint>
#include <vector>

#include "EbmlWriter.h"

struct SyntheticPacket {
    uint64_t track;  // track number
    uint64_t timeMs;
    size_t bytes;
};

struct SyntheticLayout {
    enum class CuesAt { None, Front, Back };

    std::vector<Ebml::TrackSpec> tracks;
    std::vector<SyntheticPacket> packets;  // file order, times not decreasing
    uint64_t clusterMs = 500;              // a Cluster starts at the first packet this long after the last start
    bool withDuration = true;
    double durationMs = 0.0;
    CuesAt cues = CuesAt::Back;
    bool cuesInSeekHead = true;  // Front and Back only
    uint64_t cueTrack = 1;  // track number the cue points are for
    bool unknownSizeClusters = false;
    bool unknownSizeSegment = false;
};

// Packets of several tracks interleaved by time: each track gets one every `stepMs` from
// `startMs` up to (not including) `lengthMs`.
struct SyntheticTrackPattern {
    uint64_t track;
    uint64_t startMs;
    uint64_t stepMs;
    size_t bytes;
};

inline std::vector<SyntheticPacket> InterleavedPackets(uint64_t lengthMs, const std::vector<SyntheticTrackPattern>& patterns) {
    std::vector<SyntheticPacket> packets;
    std::vector<uint64_t> next;
    for (const auto& pattern : patterns) next.push_back(pattern.startMs);
    for (;;) {
        size_t best = patterns.size();
        for (size_t i = 0; i < patterns.size(); ++i)
            if (next[i] < lengthMs && (best == patterns.size() || next[i] < next[best])) best = i;
        if (best == patterns.size()) return packets;
        packets.push_back({patterns[best].track, next[best], patterns[best].bytes});
        next[best] += patterns[best].stepMs;
    }
}

namespace SyntheticDetail {

struct BuiltCluster {
    uint64_t timecode;
    Ebml::Bytes bytes;
    bool hasCueTrack = false;
    uint64_t cueTime = 0;
};

inline std::vector<BuiltCluster> BuildClusters(const SyntheticLayout& layout) {
    std::vector<BuiltCluster> clusters;
    Ebml::Bytes children;
    auto close = [&] {
        if (clusters.empty()) return;
        clusters.back().bytes = Ebml::Cluster(clusters.back().timecode, children, layout.unknownSizeClusters);
        children.clear();
    };
    uint8_t tag = 0;
    for (const SyntheticPacket& packet : layout.packets) {
        if (clusters.empty() || packet.timeMs >= clusters.back().timecode + layout.clusterMs) {
            close();
            clusters.push_back(BuiltCluster{packet.timeMs, {}});
        }
        BuiltCluster& cluster = clusters.back();
        if (packet.track == layout.cueTrack && !cluster.hasCueTrack) {
            cluster.hasCueTrack = true;
            cluster.cueTime = packet.timeMs;
        }
        auto relative = static_cast<int16_t>(packet.timeMs - cluster.timecode);
        Ebml::Append(children, Ebml::SimpleBlock(packet.track, relative, {Ebml::Frame(packet.bytes, tag++)}));
    }
    close();
    return clusters;
}

inline Ebml::Bytes CuesFor(const std::vector<BuiltCluster>& clusters, const std::vector<uint64_t>& positions,
                           uint64_t cueTrack) {
    std::vector<Ebml::CueSpec> points;
    for (size_t i = 0; i < clusters.size(); ++i)
        if (clusters[i].hasCueTrack) points.push_back({clusters[i].cueTime, cueTrack, positions[i]});
    return Ebml::Cues(points);
}

}  // namespace SyntheticDetail

inline Ebml::Bytes BuildSynthetic(const SyntheticLayout& layout) {
    using namespace SyntheticDetail;
    using CuesAt = SyntheticLayout::CuesAt;
    std::vector<BuiltCluster> clusters = BuildClusters(layout);
    Ebml::Bytes duration = layout.withDuration ? Ebml::Float(Ebml::Id::kDuration, layout.durationMs) : Ebml::Bytes();
    Ebml::Bytes head = Ebml::Join({Ebml::Info(1000000, duration), Ebml::Tracks(layout.tracks)});
    const bool seekHead = layout.cues != CuesAt::None && layout.cuesInSeekHead;
    const size_t seekHeadBytes = seekHead ? Ebml::SeekHead({{Ebml::Id::kCues, 0}}).size() : 0;
    const size_t cuesBytes = CuesFor(clusters, std::vector<uint64_t>(clusters.size(), 0), layout.cueTrack).size();

    uint64_t offset = seekHeadBytes + head.size() + (layout.cues == CuesAt::Front ? cuesBytes : 0);
    std::vector<uint64_t> positions;
    for (const BuiltCluster& cluster : clusters) {
        positions.push_back(offset);
        offset += cluster.bytes.size();
    }
    const uint64_t cuesPosition = layout.cues == CuesAt::Front ? seekHeadBytes + head.size() : offset;
    Ebml::Bytes cues = CuesFor(clusters, positions, layout.cueTrack);

    Ebml::Bytes segment = seekHead ? Ebml::SeekHead({{Ebml::Id::kCues, cuesPosition}}) : Ebml::Bytes();
    Ebml::Append(segment, head);
    if (layout.cues == CuesAt::Front) Ebml::Append(segment, cues);
    for (const BuiltCluster& cluster : clusters) Ebml::Append(segment, cluster.bytes);
    if (layout.cues == CuesAt::Back) Ebml::Append(segment, cues);
    return Ebml::Join({Ebml::EbmlHeader(), Ebml::Segment(segment, layout.unknownSizeSegment)});
}
