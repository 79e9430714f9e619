// Time of one 4:2:0 picture through the BGRA conversion (pixels and average colour), with and
// without an alpha plane, at 1280 × 720 and 1920 × 1080: the reference, each kernel, and
// the same with each picture split across two threads (BgraConverter), the decoder's choice, and
// libyuv's I420ToARGB / I420AlphaToARGB (same memory byte order B, G, R, A; no average colour)
// as the yardstick, all in the same run; and the other formats (BT.709, full range, 10-bit,
// 4:2:2, 4:4:0, 12-bit 4:4:4) on the decoder's kernel against libyuv's nearest routine (Format…).
// Counters: pixels per second.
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

// A picture's layout and colour.
struct PictureFormat {
    YuvLayout layout;
    YuvMatrix matrix;
    YuvRange range;
};

constexpr PictureFormat kBt601Of420{YuvLayout{}, YuvMatrix::Bt601, YuvRange::Limited};

// A pair of pictures whose planes hold noise (within the bit depth); the conversion has no
// data-dependent branches, so noise times the same as real pictures.
class Pictures {
public:
    Pictures(uint32_t width, uint32_t height, bool withAlpha, const PictureFormat& format)
        : in(YuvFrame::Allocate(width, height, format.layout, withAlpha)), out(VideoFrame::Allocate(width, height)) {
        in->matrix = format.matrix;
        in->range = format.range;
        std::mt19937 random(42);
        const uint32_t sampleMask = (1u << format.layout.bitDepth) - 1;
        auto fill = [&random, sampleMask, &format](uint8_t* plane, uint64_t bytes) {
            if (format.layout.SampleBytes() == 1) {
                for (uint64_t index = 0; index < bytes; ++index) plane[index] = static_cast<uint8_t>(random());
                return;
            }
            for (uint64_t index = 0; index + 1 < bytes; index += 2) {
                const auto sample = static_cast<uint16_t>(random() & sampleMask);
                std::memcpy(plane + index, &sample, 2);
            }
        };
        const uint64_t lumaBytes = uint64_t{width} * height;
        fill(in->y, lumaBytes * format.layout.SampleBytes());
        fill(in->u, in->ChromaPlaneSize());
        fill(in->v, in->ChromaPlaneSize());
        if (withAlpha) {
            for (uint64_t index = 0; index < lumaBytes; ++index) in->a[index] = static_cast<uint8_t>(random());
        }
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

// The formats of the Formats cases (their third argument): what users meet besides BT.601
// limited 8-bit 4:2:0, each with libyuv's nearest routine (ConvertWithLibyuvFormat).
constexpr PictureFormat kFormats[] = {
    {YuvLayout{1, 1, 8}, YuvMatrix::Bt709, YuvRange::Limited},   // 0: HD sources; H420ToARGB
    {YuvLayout{1, 1, 8}, YuvMatrix::Bt601, YuvRange::Full},      // 1: full range; J420ToARGB
    {YuvLayout{1, 1, 10}, YuvMatrix::Bt709, YuvRange::Limited},  // 2: 10-bit; H010ToARGB
    {YuvLayout{1, 0, 8}, YuvMatrix::Bt601, YuvRange::Limited},   // 3: 4:2:2; I422ToARGB
    {YuvLayout{0, 1, 8}, YuvMatrix::Bt601, YuvRange::Limited},   // 4: 4:4:0; I444ToARGB (none for 4:4:0)
    {YuvLayout{0, 0, 12}, YuvMatrix::Bt601, YuvRange::Limited},  // 5: 12-bit 4:4:4; I444ToARGB (8-bit)
};

// Arguments: width, height, alpha (0/1) or the format's index, cold (0/1).
template <typename Conversion>
void Run(benchmark::State& state, Conversion convert, bool formats = false) {
    const auto width = static_cast<uint32_t>(state.range(0));
    const auto height = static_cast<uint32_t>(state.range(1));
    const bool withAlpha = !formats && state.range(2) != 0;
    const PictureFormat format = formats ? kFormats[state.range(2)] : kBt601Of420;
    const size_t ring = state.range(3) != 0 ? kColdRing : 1;
    std::vector<std::unique_ptr<Pictures>> pictures;
    for (size_t index = 0; index < ring; ++index)
        pictures.push_back(std::make_unique<Pictures>(width, height, withAlpha, format));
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

void ConvertWithLibyuvFormat(const YuvFrame& in, VideoFrame& out) {
    const int width = static_cast<int>(in.width);
    const int height = static_cast<int>(in.height);
    const int yStride = static_cast<int>(in.yStride);
    const int uvStride = static_cast<int>(in.uvStride);
    const int pitch = width * 4;
    if (in.layout.bitDepth == 10) {
        // Strides in 16-bit samples.
        libyuv::H010ToARGB(reinterpret_cast<const uint16_t*>(in.y), yStride / 2, reinterpret_cast<const uint16_t*>(in.u),
                           uvStride / 2, reinterpret_cast<const uint16_t*>(in.v), uvStride / 2, out.pixels, pitch,
                           width, height);
    } else if (in.layout.chromaShiftX == 1 && in.layout.chromaShiftY == 0) {
        libyuv::I422ToARGB(in.y, yStride, in.u, uvStride, in.v, uvStride, out.pixels, pitch, width, height);
    } else if (in.layout.chromaShiftY == 1 && in.layout.chromaShiftX == 0) {
        // libyuv has no 4:4:0 routine: 4:4:4 two rows at a time, the chroma row repeated.
        for (int row = 0; row < height; row += 2)
            libyuv::I444ToARGB(in.y + size_t(row) * in.yStride, yStride, in.u + size_t(row / 2) * in.uvStride, 0,
                               in.v + size_t(row / 2) * in.uvStride, 0, out.pixels + size_t(row) * pitch, pitch, width,
                               std::min(2, height - row));
    } else if (in.layout.chromaShiftX == 0) {
        // libyuv has no 12-bit 4:4:4 routine: its 8-bit 4:4:4 one over as many samples.
        libyuv::I444ToARGB(in.y, yStride, in.u, uvStride, in.v, uvStride, out.pixels, pitch, width, height);
    } else if (in.range == YuvRange::Full) {
        libyuv::J420ToARGB(in.y, yStride, in.u, uvStride, in.v, uvStride, out.pixels, pitch, width, height);
    } else {
        libyuv::H420ToARGB(in.y, yStride, in.u, uvStride, in.v, uvStride, out.pixels, pitch, width, height);
    }
}

void BM_FormatLibyuv(benchmark::State& state) { Run(state, ConvertWithLibyuvFormat, true); }
#endif

// The formats on the decoder's kernel, one thread and split as the decoder splits, and on the
// SSE2 kernel, which leaves high bit depth to the portable one.
void BM_FormatBest(benchmark::State& state) {
    Run(state, [](const YuvFrame& in, VideoFrame& out) { ConvertToBgra(in, out); }, true);
}
void BM_FormatSse2(benchmark::State& state) {
    Run(state, [](const YuvFrame& in, VideoFrame& out) { ConvertToBgraWith(BgraKernel::Sse2, in, out); }, true);
}
void BM_FormatConvertToBgra(benchmark::State& state) {
    BgraConverter converter;
    Run(state, [&converter](const YuvFrame& in, VideoFrame& out) { converter.Convert(in, out); }, true);
}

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

void FormatCases(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"w", "h", "format", "cold"})->Unit(benchmark::kMicrosecond);
    benchmark->ComputeStatistics("min", [](const std::vector<double>& times) {
        return *std::min_element(times.begin(), times.end());
    });
    for (int cold : {0, 1})
        for (int format = 0; format < static_cast<int>(sizeof kFormats / sizeof kFormats[0]); ++format)
            for (auto size : {std::pair<int, int>{1280, 720}, std::pair<int, int>{1920, 1080}})
                benchmark->Args({size.first, size.second, format, cold});
}

BENCHMARK(BM_Reference)->Apply(Cases);
BENCHMARK(BM_Portable)->Apply(Cases);
BENCHMARK(BM_Sse2)->Apply(Cases);
BENCHMARK(BM_Avx2)->Apply(Cases);
BENCHMARK(BM_Sse2Split)->Apply(Cases);
BENCHMARK(BM_Avx2Split)->Apply(Cases);
BENCHMARK(BM_ConvertToBgra)->Apply(Cases);
BENCHMARK(BM_FormatBest)->Apply(FormatCases);
BENCHMARK(BM_FormatSse2)->Apply(FormatCases);
BENCHMARK(BM_FormatConvertToBgra)->Apply(FormatCases);
#if defined(VP_HAVE_LIBYUV)
BENCHMARK(BM_Libyuv)->Apply(Cases);
BENCHMARK(BM_FormatLibyuv)->Apply(FormatCases);
#endif

}  // namespace

BENCHMARK_MAIN();
