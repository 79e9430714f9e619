// The whole video decoder, unpaced: pictures per second from a file to BGRA pictures, with a
// consumer that gives every picture back as soon as it arrives, against `vpxdec --noblit -t 1`
// on the same file in the same run (BenchPipeline::DecodeFile, threads chosen from the size).
// The interleaved figures against vpxdec with as many threads come from PipelineDecode under
// bench/run-pipeline-bench (bench/README.md).
//
// The clips come from bench/make-bench-media; the folder is $VP_BENCH_MEDIA, or
// /tmp/vp-bench-media when that is not set.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "PipelineSupport.h"

namespace {

using BenchPipeline::DecodeFile;
using BenchPipeline::DecodeResult;
using BenchPipeline::Exists;
using Clock = std::chrono::steady_clock;

std::string ClipPath(const char* name) {
    const char* folder = std::getenv("VP_BENCH_MEDIA");
    return std::string(folder != nullptr ? folder : "/tmp/vp-bench-media") + "/" + name;
}

// Seconds of one vpxdec run over the file, or a negative value when it could not run.
double VpxdecSeconds(const std::string& path) {
    const std::string command = "vpxdec --noblit -t 1 '" + path + "' >/dev/null 2>&1";
    const Clock::time_point start = Clock::now();
    if (std::system(command.c_str()) != 0) return -1.0;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each iteration times one decode of ours and then one vpxdec run, so that both see the same
// machine load; the figures are the best of each, as load only ever slows a run down.
void WholeDecoder(benchmark::State& state, const char* clip) {
    const std::string path = ClipPath(clip);
    if (!Exists(path)) {
        state.SkipWithError(("missing " + path + ": run bench/make-bench-media").c_str());
        return;
    }
    DecodeResult result;
    double decoderSeconds = 0.0;
    double vpxdecSeconds = 0.0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        result = DecodeFile(path, VpxDecoder::kThreadsFromPictureSize);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        decoderSeconds = decoderSeconds == 0.0 ? seconds : std::min(decoderSeconds, seconds);
        const double reference = VpxdecSeconds(path);
        if (reference > 0.0) vpxdecSeconds = vpxdecSeconds == 0.0 ? reference : std::min(vpxdecSeconds, reference);
    }
    const auto pictures = static_cast<double>(result.pictures);
    state.counters["pictures"] = pictures;
    state.counters["threads"] = static_cast<double>(result.threads);
    state.counters["yuv_frames"] = static_cast<double>(result.yuvFrames);
    state.counters["video_frames"] = static_cast<double>(result.videoFrames);
    state.counters["fps"] = pictures / decoderSeconds;
    if (vpxdecSeconds > 0.0) {
        state.counters["vpxdec_fps"] = pictures / vpxdecSeconds;
        state.counters["vs_vpxdec"] = vpxdecSeconds / decoderSeconds;  // goal: at least 0.9
    }
}

}  // namespace

BENCHMARK_CAPTURE(WholeDecoder, vp9_720p, "vp9_720p.webm")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9);
BENCHMARK_CAPTURE(WholeDecoder, vp9_1080p, "vp9_1080p.webm")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9);
BENCHMARK_CAPTURE(WholeDecoder, vp9_alpha_1080p, "vp9_alpha_1080p.webm")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9);

BENCHMARK_MAIN();
