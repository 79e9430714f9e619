// The player on the main thread, on the clips of bench/make-bench-media (folder $VP_BENCH_MEDIA,
// or /tmp/vp-bench-media when that is not set):
//   - one tick at 1920x1080 with a new picture to write (controller Update plus the texture
//     step), against a bare copy of the picture's bytes in the same run;
//   - one tick without a new picture;
//   - start (from creating the player to the first picture written) and seek (from seek() to
//     PLAYING) on the 720p clip, against vpxdec decoding the same pictures (`--noblit -t 1`, one
//     decoding thread as the player's decoder has), its process start included, in the same run.
// Video only: the player is given no sink, so the clips' audio is not demuxed.
// And the check that every script call of a player or sink makes first (the calling thread
// against the one that made the object), alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PlayerState.h"
#include "RootRefLockWR.h"
#include "VideoPlayer.h"
#include "VideoPlayerDeleter.h"
#include "VireRuntimeControl.h"
#include "VireRuntimeObjects.h"
#include "VireTime.h"

namespace {

using Clock = std::chrono::steady_clock;
using Player = RootRefLockWR<VideoPlayer>;

constexpr uint64_t kFrameNs = 33333334;  // the clips' 30 pictures per second
constexpr uint64_t kSeekTargetNs = 2500000000;

std::string ClipPath(const char* name) {
    const char* folder = std::getenv("VP_BENCH_MEDIA");
    return std::string(folder != nullptr ? folder : "/tmp/vp-bench-media") + "/" + name;
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool IsState(VideoPlayer& player, State state) { return player.GetState() == static_cast<int32_t>(state); }

// A player on a clip writing into a texture of the clip's size; torn down and reaped at the end.
class Rig {
public:
    Rig(const char* clip, int32_t width, int32_t height, bool looped) {
        m_stream = VireRuntime::OpenFileStream(ClipPath(clip).c_str(), nullptr);
        m_texture = VireRuntime::CreateTexture(width, height);
        m_player = Player::New();
        if (!IsUsable()) return;
        m_player->Initialize(m_stream, nullptr, 0, looped);
        m_player->SetBgraTexture(m_texture);
    }
    ~Rig() {
        if (m_player != nullptr) m_player->Release();
        while (VideoPlayerDeleter::PendingCount() > 0) {
            VireRuntime::Tick();
            NoxThreadSleep(1);
        }
        if (m_texture != nullptr) m_texture->Release();
        if (m_stream != nullptr) m_stream->Release();
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    bool IsUsable() const { return m_stream != nullptr && m_texture != nullptr && m_player != nullptr; }
    VideoPlayer& PlayerOf() { return *m_player; }
    int64_t Writes() { return m_texture->GetWriteCount(); }

    // Ticks without pause until `done` holds; false after 20 s of real time.
    template <class Done>
    bool TickUntil(Done done) {
        const Clock::time_point start = Clock::now();
        while (!done()) {
            if (Seconds(start) > 20) return false;
            VireRuntime::Tick();
        }
        return true;
    }

private:
    IVireStream* m_stream = nullptr;
    ILumTextureProbe* m_texture = nullptr;
    Player* m_player = nullptr;
};

class ManualClockScope {
public:
    ManualClockScope() { VireRuntime::SetManualClock(true); }
    ~ManualClockScope() { VireRuntime::SetManualClock(false); }
    ManualClockScope(const ManualClockScope&) = delete;
    ManualClockScope& operator=(const ManualClockScope&) = delete;
};

// The copy a tick with a new picture must make at least, from a picture and into a texture that
// are not in the cache (as in the tick, where the picture was written by the conversion thread
// and the texture was last touched a picture ago): it cycles through more buffers than the last
// level cache holds.
void BareCopy1080p(benchmark::State& state) {
    constexpr size_t kBuffers = 12;  // 12 x 8 MB each way, beyond a 32 MB last level cache
    const size_t bytes = size_t{1920} * 1080 * 4;
    std::vector<std::vector<uint8_t>> sources(kBuffers, std::vector<uint8_t>(bytes, 0x5a));
    std::vector<std::vector<uint8_t>> targets(kBuffers, std::vector<uint8_t>(bytes, 0));
    size_t next = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        std::memcpy(targets[next].data(), sources[next].data(), bytes);
        benchmark::ClobberMemory();
        state.SetIterationTime(Seconds(start));
        next = (next + 1) % kBuffers;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Each iteration moves the manual clock on by one picture, gives the decoder real time to have
// the picture ready, and times the tick that writes it.
void TickWithNewPicture1080p(benchmark::State& state) {
    ManualClockScope manual;
    Rig rig("vp9_1080p.webm", 1920, 1080, true);
    if (!rig.IsUsable() || !rig.TickUntil([&] { return IsState(rig.PlayerOf(), State::PLAYING); })) {
        state.SkipWithError("clip missing (bench/make-bench-media) or playback did not start");
        return;
    }
    int64_t missed = 0;
    for (auto _ : state) {
        VireRuntime::AdvanceClockNs(kFrameNs);
        NoxThreadSleep(60);
        const int64_t before = rig.Writes();
        const Clock::time_point start = Clock::now();
        VireRuntime::Tick();
        state.SetIterationTime(Seconds(start));
        if (rig.Writes() == before) ++missed;
    }
    state.counters["ticks_without_write"] = static_cast<double>(missed);
}

void TickWithoutNewPicture1080p(benchmark::State& state) {
    ManualClockScope manual;
    Rig rig("vp9_1080p.webm", 1920, 1080, false);
    if (!rig.IsUsable() || !rig.TickUntil([&] { return IsState(rig.PlayerOf(), State::PLAYING) && rig.Writes() > 0; })) {
        state.SkipWithError("clip missing (bench/make-bench-media) or playback did not start");
        return;
    }
    const int64_t writes = rig.Writes();
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        VireRuntime::Tick();
        state.SetIterationTime(Seconds(start));
    }
    if (rig.Writes() != writes) state.SkipWithError("a picture was written: the clock moved");
}

void Start720p(benchmark::State& state) {
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        Rig rig("vp9_720p.webm", 1280, 720, false);
        if (!rig.IsUsable() || !rig.TickUntil([&] { return rig.Writes() > 0; })) {
            state.SkipWithError("clip missing (bench/make-bench-media) or no picture written");
            return;
        }
        state.SetIterationTime(Seconds(start));
    }
}

void Seek720p(benchmark::State& state) {
    for (auto _ : state) {
        Rig rig("vp9_720p.webm", 1280, 720, false);
        VideoPlayer& player = rig.PlayerOf();
        if (!rig.IsUsable() ||
            !rig.TickUntil([&] { return IsState(player, State::PLAYING) && player.GetMediaTime() > 500000000; })) {
            state.SkipWithError("clip missing (bench/make-bench-media) or playback did not start");
            return;
        }
        const Clock::time_point start = Clock::now();
        player.Seek(kSeekTargetNs);
        if (!rig.TickUntil([&] { return IsState(player, State::PLAYING); })) {
            state.SkipWithError("the seek did not end in PLAYING");
            return;
        }
        state.SetIterationTime(Seconds(start));
    }
}

// vpxdec over the pictures the player must have decoded: start needs the first 5 (a full output
// queue); a seek to 2.5 s decodes from the keyframe at 2 s (picture 60) up to 5 pictures past
// the target, 20 in all.
void Vpxdec720p(benchmark::State& state, const char* range) {
    const std::string command =
        std::string("vpxdec --noblit -t 1 ") + range + " '" + ClipPath("vp9_720p.webm") + "' >/dev/null 2>&1";
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("vpxdec (Debian vpx-tools) did not run, or the clip is missing");
            return;
        }
        state.SetIterationTime(Seconds(start));
    }
}

}  // namespace

// The thread check on its own, as every script call runs it before anything else: out of line
// and with memory clobbered each time, so that the thread's id is read on every call as in a
// script call, not once for the loop (the figure includes the function call).
__attribute__((noinline)) bool CheckScriptThread(const ScriptThreadBound& object) { return object.IsOnScriptThread(); }

void ScriptThreadCheck(benchmark::State& state) {
    const ScriptThreadBound object;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CheckScriptThread(object));
        benchmark::ClobberMemory();
    }
}

BENCHMARK(ScriptThreadCheck)->Unit(benchmark::kNanosecond);
BENCHMARK(BareCopy1080p)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(TickWithNewPicture1080p)->UseManualTime()->Iterations(60)->Unit(benchmark::kMicrosecond);
BENCHMARK(TickWithoutNewPicture1080p)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Start720p)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Vpxdec720p, first_5_pictures, "--limit=5")->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(Seek720p)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Vpxdec720p, seek_20_pictures_from_keyframe_60, "--skip=60 --limit=20")
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
