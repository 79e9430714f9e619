// Time of one 1920 × 1080 4:2:0 picture through the BGRA conversion (pixels and average colour),
// with and without an alpha plane: the reference, each kernel, and libyuv's I420ToARGB /
// I420AlphaToARGB (same memory byte order B, G, R, A; no average colour) as the yardstick,
// all in the same run. Counters: pixels per second.
#include <benchmark/benchmark.h>

#include <random>

#include "ConvertToBgra.h"
#include "ConvertToBgraReference.h"
#include "Metadata.h"
#include "NOXMemory.h"

#if defined(VP_HAVE_LIBYUV)
#include <libyuv/convert_argb.h>
#endif

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;

// A pair of pictures of the benchmark's size whose planes hold noise; the conversion has no
// data-dependent branches, so noise times the same as real pictures.
class Pictures {
public:
    explicit Pictures(bool withAlpha)
        : in(YuvFrame::Allocate(kWidth, kHeight, 1, withAlpha)), out(VideoFrame::Allocate(kWidth, kHeight)) {
        std::mt19937 random(42);
        auto fill = [&random](uint8_t* plane, uint64_t bytes) {
            for (uint64_t index = 0; index < bytes; ++index) plane[index] = static_cast<uint8_t>(random());
        };
        const uint64_t lumaBytes = uint64_t{kWidth} * kHeight;
        fill(in->y, lumaBytes);
        fill(in->u, in->ChromaPlaneSize());
        fill(in->v, in->ChromaPlaneSize());
        if (withAlpha) fill(in->a, lumaBytes);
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

// Times `convert` on one pair of pictures; counts pixels per second.
template <typename Conversion>
void Run(benchmark::State& state, Conversion convert) {
    Pictures pictures(state.range(0) != 0);
    for (auto _ : state) {
        convert(*pictures.in, *pictures.out);
        benchmark::ClobberMemory();
    }
    state.counters["pixels/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kWidth * kHeight, benchmark::Counter::kIsRate);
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
void BM_Avx2(benchmark::State& state) { RunKernel(state, BgraKernel::Avx2); }
// What the decoder calls: the best kernel of this CPU.
void BM_ConvertToBgra(benchmark::State& state) { Run(state, ConvertToBgra); }

BENCHMARK(BM_Reference)->ArgName("alpha")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Portable)->ArgName("alpha")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Avx2)->ArgName("alpha")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertToBgra)->ArgName("alpha")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

#if defined(VP_HAVE_LIBYUV)
void ConvertWithLibyuv(const YuvFrame& in, VideoFrame& out) {
    constexpr int kChromaStride = kWidth / 2;
    if (in.a != nullptr)
        libyuv::I420AlphaToARGB(in.y, kWidth, in.u, kChromaStride, in.v, kChromaStride, in.a, kWidth, out.pixels,
                                kWidth * 4, kWidth, kHeight, 0);
    else
        libyuv::I420ToARGB(in.y, kWidth, in.u, kChromaStride, in.v, kChromaStride, out.pixels, kWidth * 4, kWidth,
                           kHeight);
}

void BM_LibyuvI420ToArgb(benchmark::State& state) { Run(state, ConvertWithLibyuv); }
BENCHMARK(BM_LibyuvI420ToArgb)->ArgName("alpha")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
