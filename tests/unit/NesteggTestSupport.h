// Opening bytes with nestegg through the stream adapter, and reading every packet back as
// plain records that tests compare.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "EbmlWriter.h"
#include "MemoryStream.h"
#include "NestEggIo.h"
#include "nestegg.h"

struct NesteggFile {
    explicit NesteggFile(std::vector<uint8_t> bytes) : stream(std::move(bytes)) {
        initResult = nestegg_init(&context, MakeNestEggIo(&stream), nullptr, -1);
    }
    ~NesteggFile() { nestegg_destroy(context); }
    NesteggFile(const NesteggFile&) = delete;
    NesteggFile& operator=(const NesteggFile&) = delete;

    bool Opened() const { return initResult == 0 && context != nullptr; }

    MemoryStream stream;
    nestegg* context = nullptr;
    int initResult = -1;
};

struct PacketRecord {
    unsigned int track = 0;
    uint64_t timestamp = 0;
    std::vector<Ebml::Bytes> frames;
    bool hasAdditional = false;
    Ebml::Bytes additional;
    bool hasDiscardPadding = false;
    int64_t discardPadding = 0;  // ns

    std::vector<size_t> Sizes() const {
        std::vector<size_t> sizes;
        for (const auto& frame : frames) sizes.push_back(frame.size());
        return sizes;
    }
};

inline PacketRecord RecordOf(nestegg_packet* packet) {
    PacketRecord record;
    nestegg_packet_track(packet, &record.track);
    nestegg_packet_tstamp(packet, &record.timestamp);
    unsigned int count = 0;
    nestegg_packet_count(packet, &count);
    for (unsigned int i = 0; i < count; ++i) {
        unsigned char* data = nullptr;
        size_t length = 0;
        if (nestegg_packet_data(packet, i, &data, &length) == 0) record.frames.emplace_back(data, data + length);
    }
    unsigned char* data = nullptr;
    size_t length = 0;
    if (nestegg_packet_additional_data(packet, 1, &data, &length) == 0) {
        record.hasAdditional = true;
        record.additional.assign(data, data + length);
    }
    record.hasDiscardPadding = nestegg_packet_discard_padding(packet, &record.discardPadding) == 0;
    return record;
}

// Reads packets until the end or an error (or `limit` packets); `result` gets the last
// nestegg_read_packet result (0 end, -1 error, 1 when the limit stopped it).
inline std::vector<PacketRecord> ReadPackets(nestegg* context, int* result = nullptr, size_t limit = SIZE_MAX) {
    std::vector<PacketRecord> records;
    int last = 1;
    while (records.size() < limit) {
        nestegg_packet* packet = nullptr;
        last = nestegg_read_packet(context, &packet);
        if (last != 1) break;
        if (packet == nullptr) continue;
        records.push_back(RecordOf(packet));
        nestegg_free_packet(packet);
    }
    if (result != nullptr) *result = last;
    return records;
}

// One line of a fixture's reference list: `<track number> <timestamp_ns> <frame count>
// <sizes> <additional size or ->`. The fixtures number their tracks from 1 in track order.
inline std::string ReferenceLine(const PacketRecord& record) {
    std::string sizes;
    for (size_t size : record.Sizes()) sizes += (sizes.empty() ? "" : ",") + std::to_string(size);
    return std::to_string(record.track + 1) + " " + std::to_string(record.timestamp) + " " +
           std::to_string(record.frames.size()) + " " + sizes + " " +
           (record.hasAdditional ? std::to_string(record.additional.size()) : std::string("-"));
}
