// Time of one 4:2:0 picture through the BGRA conversion (pixels and average colour), with and
// without an alpha plane, at 1280 × 720 and 1920 × 1080: the reference, each kernel, and
// the same with each picture split across two threads (BgraConverter), the decoder's choice, and
// libyuv's I420ToARGB / I420AlphaToARGB (same memory byte order B, G, R, A; no average colour)
// as the yardstick, all in the same run. Counters: pixels per second.
//
// Warm: the same picture again and again (its planes and output stay in the caches). Cold: a
// ring of pictures larger than the last-level cache, each converted in turn, so that every
// conversion reads planes and writes pixels that are not cached, as in playback, where each
// picture is new. Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// --benchmark_report_aggregates_only=true (bench/README.md): the repetitions of every contender
// are interleaved, and the median and the min of each are printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "BgraConverter.h"
#include "ConvertToBgra.h"
#include "ConvertToBgraReference.h"
#include "Metadata.h"
#include "NOXMemory.h"

#if defined(VP_HAVE_LIBYUV)
#include <libyuv/convert_argb.h>
#endif

namespace {

// Input and output of one picture at 1080p with alpha: 5.2 + 8.3 MB. A ring of 24 is far
// beyond any last-level cache of this class of machine (32 MB here).
constexpr size_t kColdRing = 24;

// A pair of pictures whose planes hold noise; the conversion has no data-dependent branches,
// so noise times the same as real pictures.
class Pictures {
public:
    Pictures(uint32_t width, uint32_t height, bool withAlpha)
        : in(YuvFrame::Allocate(width, height, 1, withAlpha)), out(VideoFrame::Allocate(width, height)) {
        std::mt19937 random(42);
        auto fill = [&random](uint8_t* plane, uint64_t bytes) {
            for (uint64_t index = 0; index < bytes; ++index) plane[index] = static_cast<uint8_t>(random());
        };
        const uint64_t lumaBytes = uint64_t{width} * height;
        fill(in->y, lumaBytes);
        fill(in->u, in->ChromaPlaneSize());
        fill(in->v, in->ChromaPlaneSize());
        if (withAlpha) fill(in->a, lumaBytes);
        // Written once before timing, as the decoder's pooled pictures are: the first write to
        // a fresh block faults its pages in, which would count against whoever converts first.
        std::memset(out->pixels, 0, size_t{width} * height * 4);
    }
    ~Pictures() {
        NOXFreeWithTracking(in);
        NOXFreeWithTracking(out);
    }
    Pictures(const Pictures&) = delete;
    Pictures& operator=(const Pictures&) = delete;

    YuvFrame* in;
    VideoFrame* out;
};

// Arguments: width, height, alpha (0/1), cold (0/1).
template <typename Conversion>
void Run(benchmark::State& state, Conversion convert) {
    const auto width = static_cast<uint32_t>(state.range(0));
    const auto height = static_cast<uint32_t>(state.range(1));
    const bool withAlpha = state.range(2) != 0;
    const size_t ring = state.range(3) != 0 ? kColdRing : 1;
    std::vector<std::unique_ptr<Pictures>> pictures;
    for (size_t index = 0; index < ring; ++index)
        pictures.push_back(std::make_unique<Pictures>(width, height, withAlpha));
    size_t next = 0;
    for (auto _ : state) {
        Pictures& current = *pictures[next];
        next = (next + 1) % ring;
        convert(*current.in, *current.out);
        benchmark::ClobberMemory();
    }
    state.counters["pixels/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * width * height,
                                                    benchmark::Counter::kIsRate);
}

void RunKernel(benchmark::State& state, BgraKernel kernel) {
    if (!IsBgraKernelAvailable(kernel)) {
        state.SkipWithError("kernel not available on this CPU");
        return;
    }
    Run(state, [kernel](const YuvFrame& in, VideoFrame& out) { ConvertToBgraWith(kernel, in, out); });
}

void BM_Reference(benchmark::State& state) { Run(state, ConvertToBgraReference); }
void BM_Portable(benchmark::State& state) { RunKernel(state, BgraKernel::Portable); }
void BM_Sse2(benchmark::State& state) { RunKernel(state, BgraKernel::Sse2); }
void BM_Avx2(benchmark::State& state) { RunKernel(state, BgraKernel::Avx2); }
// Each kernel with every picture split across two threads (BgraConverter), to find the sizes
// from which splitting pays.
void RunSplit(benchmark::State& state, BgraKernel kernel) {
    if (!IsBgraKernelAvailable(kernel)) {
        state.SkipWithError("kernel not available on this CPU");
        return;
    }
    BgraConverter converter(kernel, 0);
    Run(state, [&converter](const YuvFrame& in, VideoFrame& out) { converter.Convert(in, out); });
}

void BM_Sse2Split(benchmark::State& state) { RunSplit(state, BgraKernel::Sse2); }
void BM_Avx2Split(benchmark::State& state) { RunSplit(state, BgraKernel::Avx2); }
// What the decoder's conversion stage calls: the best kernel of this CPU, split from
// BgraConverter::kSplitFromPixels up.
void BM_ConvertToBgra(benchmark::State& state) {
    BgraConverter converter;
    Run(state, [&converter](const YuvFrame& in, VideoFrame& out) { converter.Convert(in, out); });
}

#if defined(VP_HAVE_LIBYUV)
void ConvertWithLibyuv(const YuvFrame& in, VideoFrame& out) {
    const int width = static_cast<int>(in.width);
    const int height = static_cast<int>(in.height);
    const int chromaStride = static_cast<int>(in.uvStride);
    if (in.a != nullptr)
        libyuv::I420AlphaToARGB(in.y, static_cast<int>(in.yStride), in.u, chromaStride, in.v, chromaStride, in.a,
                                static_cast<int>(in.aStride), out.pixels, width * 4, width, height, 0);
    else
        libyuv::I420ToARGB(in.y, static_cast<int>(in.yStride), in.u, chromaStride, in.v, chromaStride, out.pixels,
                           width * 4, width, height);
}

void BM_Libyuv(benchmark::State& state) { Run(state, ConvertWithLibyuv); }
#endif

void Cases(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"w", "h", "alpha", "cold"})->Unit(benchmark::kMicrosecond);
    // With --benchmark_repetitions, the least time beside the median: load only slows a run.
    benchmark->ComputeStatistics("min", [](const std::vector<double>& times) {
        return *std::min_element(times.begin(), times.end());
    });
    for (int cold : {0, 1})
        for (int alpha : {0, 1})
            for (auto size : {std::pair<int, int>{1280, 720}, std::pair<int, int>{1920, 1080}})
                benchmark->Args({size.first, size.second, alpha, cold});
}

BENCHMARK(BM_Reference)->Apply(Cases);
BENCHMARK(BM_Portable)->Apply(Cases);
BENCHMARK(BM_Sse2)->Apply(Cases);
BENCHMARK(BM_Avx2)->Apply(Cases);
BENCHMARK(BM_Sse2Split)->Apply(Cases);
BENCHMARK(BM_Avx2Split)->Apply(Cases);
BENCHMARK(BM_ConvertToBgra)->Apply(Cases);
#if defined(VP_HAVE_LIBYUV)
BENCHMARK(BM_Libyuv)->Apply(Cases);
#endif

}  // namespace

BENCHMARK_MAIN();
