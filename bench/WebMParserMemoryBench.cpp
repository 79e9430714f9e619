// Memory the parser holds while nobody consumes its queues, once its reader stands still:
// tracked bytes (frame records, queues, metadata) and heap bytes in use, which also count the
// demuxed blocks nestegg keeps on malloc. Each kind of file comes short and ten times longer;
// outside loop mode the figures must not grow with the length once the queues are at their
// limits (30 s of audio, or 30 video packets without audio).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../tests/unit/MemoryStream.h"
#include "../tests/unit/SyntheticWebM.h"
#include "IVideoContainerParser.h"
#include "NOXMemory.h"
#include "VireRuntimeControl.h"

namespace {

std::vector<uint8_t> FixtureBytes(const char* name) { return MemoryStream::LoadFile(std::string(VP_MEDIA_DIR) + "/" + name); }

// 25 pictures of 1,000 bytes and 43 audio blocks of 150 bytes per second.
std::vector<uint8_t> SyntheticBytes(uint64_t seconds) {
    SyntheticLayout layout;
    layout.tracks = {Ebml::VideoTrack(1), Ebml::AudioTrack(2)};
    layout.packets = InterleavedPackets(seconds * 1000, {{1, 0, 40, 1000}, {2, 0, 23, 150}});
    layout.durationMs = static_cast<double>(seconds * 1000);
    return BuildSynthetic(layout);
}

void WaitUntilSettled(const MemoryStream& stream) {
    uint64_t reads = stream.ReadCount();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        uint64_t now = stream.ReadCount();
        if (now == reads) return;
        reads = now;
    }
}

void ParserMemory(benchmark::State& state, std::vector<uint8_t> (*bytesOf)(), uint32_t wanted) {
    const std::vector<uint8_t> bytes = bytesOf();
    for (auto _ : state) {
        MemoryStream stream(bytes);
        const size_t heapBefore = mallinfo2().uordblks;
        const uint64_t trackedBefore = VireRuntime::MemoryTotal().liveBytes;
        NoxTrackedPtr<IVideoContainerParser> parser(CreateVideoContainerParser(&stream, wanted, 0, false));
        WaitUntilSettled(stream);
        state.counters["tracked_KiB"] = static_cast<double>(VireRuntime::MemoryTotal().liveBytes - trackedBefore) / 1024;
        state.counters["heap_KiB"] = static_cast<double>(mallinfo2().uordblks - heapBefore) / 1024;
        state.counters["queued_s"] = static_cast<double>(parser->GetDownloadedMediaTime()) / 1e9;
        state.counters["file_KiB"] = static_cast<double>(bytes.size()) / 1024;
    }
}

std::vector<uint8_t> Vp8Vorbis2s() { return FixtureBytes("vp8_vorbis.webm"); }
std::vector<uint8_t> LongVp8Vorbis20s() { return FixtureBytes("long_vp8_vorbis.webm"); }
std::vector<uint8_t> Synthetic60s() { return SyntheticBytes(60); }
std::vector<uint8_t> Synthetic600s() { return SyntheticBytes(600); }

constexpr uint32_t kWithSink = WantAudioTrack | WantVideoTrack;
constexpr uint32_t kWithoutSink = WantVideoTrack;

BENCHMARK_CAPTURE(ParserMemory, fixture_2s_with_sink, Vp8Vorbis2s, kWithSink)->Iterations(1);
BENCHMARK_CAPTURE(ParserMemory, fixture_20s_with_sink, LongVp8Vorbis20s, kWithSink)->Iterations(1);
BENCHMARK_CAPTURE(ParserMemory, fixture_2s_without_sink, Vp8Vorbis2s, kWithoutSink)->Iterations(1);
BENCHMARK_CAPTURE(ParserMemory, fixture_20s_without_sink, LongVp8Vorbis20s, kWithoutSink)->Iterations(1);
BENCHMARK_CAPTURE(ParserMemory, synthetic_60s_with_sink, Synthetic60s, kWithSink)->Iterations(1);
BENCHMARK_CAPTURE(ParserMemory, synthetic_600s_with_sink, Synthetic600s, kWithSink)->Iterations(1);
BENCHMARK_CAPTURE(ParserMemory, synthetic_60s_without_sink, Synthetic60s, kWithoutSink)->Iterations(1);
BENCHMARK_CAPTURE(ParserMemory, synthetic_600s_without_sink, Synthetic600s, kWithoutSink)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
