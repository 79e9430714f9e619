// libFuzzer target for nestegg/: opens the input as a WebM file, queries every track, reads
// every packet and touches every byte it hands out, then seeks and reads again. Built only by
// bench/run-fuzz (clang with -fsanitize=fuzzer,address,undefined), never by the normal build.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "nestegg.h"

namespace {

// The input as a seekable stream with 64-bit positions.
struct Input {
    // Borrows the fuzzer's bytes. The position may lie beyond size, since Seek allows it and Read
    // then reports the end.
    const uint8_t* data;
    size_t size;
    size_t position;
};

// All or nothing, as nestegg expects: 1 for a full read, 0 at the end. With 10 bytes and position
// 8, a read of 4 copies nothing and moves to 10. The position is compared first because the
// subtraction would wrap if it were past the end.
int Read(void* buffer, size_t length, void* userdata) {
    auto* input = static_cast<Input*>(userdata);
    if (input->position > input->size || length > input->size - input->position) {
        input->position = input->size;
        return 0;
    }
    std::memcpy(buffer, input->data + input->position, length);
    input->position += length;
    return 1;
}

int Seek(int64_t offset, int whence, void* userdata) {
    auto* input = static_cast<Input*>(userdata);
    int64_t base = whence == NESTEGG_SEEK_SET ? 0 : whence == NESTEGG_SEEK_CUR ? static_cast<int64_t>(input->position)
                                                                               : static_cast<int64_t>(input->size);
    // The base is never negative, so testing against INT64_MAX first keeps the sum from
    // overflowing. From the end of 10 bytes, -4 gives 6 and -11 fails.
    if (offset > INT64_MAX - base || base + offset < 0) return -1;
    input->position = static_cast<size_t>(base + offset);
    return 0;
}

int64_t Tell(void* userdata) { return static_cast<int64_t>(static_cast<Input*>(userdata)->position); }

volatile unsigned g_sink;

// Reads each byte so that AddressSanitizer sees a range that leaves its allocation. The volatile
// sink stops the compiler from dropping the loop.
void Touch(const unsigned char* data, size_t length) {
    unsigned sum = 0;
    for (size_t i = 0; i < length; ++i) sum += data[i];
    g_sink = g_sink + sum;
}

void QueryTracks(nestegg* context) {
    unsigned int tracks = 0;
    nestegg_track_count(context, &tracks);
    uint64_t value = 0;
    nestegg_duration(context, &value);
    nestegg_tstamp_scale(context, &value);
    nestegg_has_cues(context);
    // Goes one past the last track on purpose, so the calls also meet an index that is out of
    // range. The item and frame loops below do the same.
    for (unsigned int track = 0; track <= tracks; ++track) {
        nestegg_track_type(context, track);
        nestegg_track_codec_id(context, track);
        nestegg_video_params video;
        nestegg_track_video_params(context, track, &video);
        nestegg_audio_params audio;
        nestegg_track_audio_params(context, track, &audio);
        unsigned int items = 0;
        if (nestegg_track_codec_data_count(context, track, &items) != 0) continue;
        for (unsigned int item = 0; item <= items; ++item) {
            unsigned char* data = nullptr;
            size_t length = 0;
            if (nestegg_track_codec_data(context, track, item, &data, &length) == 0) Touch(data, length);
        }
    }
}

// The limit bounds the time one input can take; the end of the data or an error stops earlier.
void ReadPackets(nestegg* context, int limit) {
    for (int n = 0; n < limit; ++n) {
        nestegg_packet* packet = nullptr;
        if (nestegg_read_packet(context, &packet) != 1) return;
        if (packet == nullptr) continue;
        unsigned int count = 0;
        unsigned int track = 0;
        uint64_t timestamp = 0;
        nestegg_packet_track(packet, &track);
        nestegg_packet_tstamp(packet, &timestamp);
        nestegg_packet_count(packet, &count);
        int64_t padding = 0;
        if (nestegg_packet_discard_padding(packet, &padding) == 0) g_sink = g_sink + static_cast<unsigned>(padding);
        for (unsigned int i = 0; i <= count; ++i) {
            unsigned char* data = nullptr;
            size_t length = 0;
            if (nestegg_packet_data(packet, i, &data, &length) == 0) Touch(data, length);
        }
        for (unsigned int id : {1u, 2u}) {
            unsigned char* data = nullptr;
            size_t length = 0;
            if (nestegg_packet_additional_data(packet, id, &data, &length) == 0) Touch(data, length);
        }
        nestegg_free_packet(packet);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input{data, size, 0};
    nestegg_io io{&Read, &Seek, &Tell, &input};
    nestegg* context = nullptr;
    // No log callback, and -1 sets no maximum offset for reading.
    if (nestegg_init(&context, io, nullptr, -1) != 0) return 0;
    QueryTracks(context);
    ReadPackets(context, 100000);
    // Takes the seek time from the last two bytes, so the fuzzer can steer it. Ending in 01 02
    // gives 33,619,968 * 1000 ns, about 33.6 s. Inputs under 8 bytes use 0.
    uint64_t target = size >= 8 ? (uint64_t{data[size - 1]} << 24 | uint64_t{data[size - 2]} << 16) * 1000 : 0;
    for (uint64_t seek : {target, uint64_t{0}, UINT64_MAX}) {
        // The result is ignored so that reading is also tried after a failed seek.
        nestegg_track_seek(context, 0, seek);
        ReadPackets(context, 1000);
    }
    nestegg_destroy(context);
    return 0;
}
