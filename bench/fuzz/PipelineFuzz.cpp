// The whole-pipeline fuzz target: each input (PipelineInput.h) is played by a real VideoPlayer
// (its controller, the parser, the decoders the factory makes and the chosen sink stand-in) on
// the runtime's manual clock, with the input's actions run at the ticks they name, until DONE or
// kMaxTicks; then the player is dropped and its teardown reaped. A run that leaves a tracked
// block behind aborts; one that does not end is turned into an abort by the watchdog.
//
// Between ticks the driver waits until every worker waits, so that a run does the same on a
// fast machine and a slow one and nothing depends on sleeping. Damage the module reports as an
// error while it plays on is played through: resynchronisation is one of the things fuzzed.
//
// Built as a libFuzzer target by bench/run-fuzz (--target pipeline) and, with PipelineReplay's
// main(), as a plain executable by every build.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "IAudioSinkExposed.h"
#include "PipelineInput.h"
#include "PlayerState.h"
#include "RootRefLockWR.h"
#include "Sonus2Sink.h"
#include "SubtitleCues.h"
#include "VideoController.h"
#include "VideoPlayer.h"
#include "VideoPlayerDeleter.h"
#include "VireDeviceControl.h"
#include "VireRuntimeControl.h"
#include "VireRuntimeObjects.h"
#include "VireScriptCallback.h"
#include "Watchdog.h"
#include "WaveOutAudioSink.h"
#include "WorkersWait.h"

namespace {

using PipelineInput::Action;
using PipelineInput::Plan;
using PipelineInput::SinkKind;
using PipelineInput::Step;

// Ticks of one run, standing ones apart: 5 s of media at 60 ticks a second, enough for a
// fixture, a loop pass or two, and the actions' ticks (0-255).
constexpr int kMaxTicks = 300;
// Ticks the teardown may take to be reaped; each waits for the workers first.
constexpr int kMaxReapTicks = 10000;
// The texture the driver's "script" makes at most, as a host would refuse a larger one.
constexpr int64_t kMaxTexturePixels = int64_t{4096} * 4096;
// Seek arguments from here on name special targets.
constexpr uint8_t kSeekFractions = 250;
constexpr uint64_t kSecond = 1000000000;

// Waits for the workers without a guard of its own: the watchdog ends a run that stays busy.
void LetWorkersSettle() {
    while (!TestSupport::WaitForWorkersToWait(60000, std::chrono::microseconds(0), 3)) {
    }
}

// What the driver read of the module's answers, kept so that the reads are not optimised away.
volatile uint64_t g_read = 0;

uint64_t Touch(const char* text) { return text != nullptr ? std::strlen(text) : 0; }

class PipelineRun {
public:
    explicit PipelineRun(const Plan& plan);
    ~PipelineRun();
    PipelineRun(const PipelineRun&) = delete;
    PipelineRun& operator=(const PipelineRun&) = delete;

    void Play();
    // One line on how the run went, for VP_FUZZ_VERBOSE.
    void PrintSummary() const;

    // on_create_textures, as a script would answer it.
    void MakeTexture(int64_t width, int64_t height);

private:
    static IAudioSinkExposed* MakeSink(SinkKind kind);
    bool Ended() const;
    bool HasStepsAfter(int tick) const;
    void RunSteps(int tick);
    void Act(const Step& step);
    void Seek(uint8_t where);
    void Tick(uint64_t advanceNs);
    void ReadWhatScriptsRead();
    void DropTexture();

    const Plan& m_plan;
    IVireStream* m_stream = nullptr;
    IAudioSinkExposed* m_sink = nullptr;
    RootRefLockWR<VideoPlayer>* m_player = nullptr;
    ILumTextureProbe* m_texture = nullptr;
    int m_ticks = 0;
    int64_t m_writes = 0;  // of the textures let go
};

// The script engine's callables are PipelineRuns: on_create_textures is the only callback set.
VireScriptCallbackStatus::Value InvokeCallable(void* callable, IRoot*, const int64_t* values, int32_t count) {
    if (count == 2) static_cast<PipelineRun*>(callable)->MakeTexture(values[0], values[1]);
    return VireScriptCallbackStatus::Called;
}
void KeepCallable(void*) {}
constexpr VireScriptEngine kScriptEngine{&KeepCallable, &KeepCallable, &InvokeCallable};

PipelineRun::PipelineRun(const Plan& plan) : m_plan(plan) {
    m_stream = VireRuntime::CreateMemoryStream(plan.file, plan.fileSize);
    m_sink = MakeSink(plan.sink);
    m_player = RootRefLockWR<VideoPlayer>::New();
    if (m_player == nullptr || m_stream == nullptr) return;
    m_player->m_onCreateTextures.Set(this);
    m_player->Initialize(m_stream, m_sink, plan.audioTrack, plan.looped);
}

PipelineRun::~PipelineRun() {
    if (m_player != nullptr) {
        m_player->m_onCreateTextures.Clear();
        m_player->Release();
    }
    DropTexture();
    if (m_sink != nullptr) m_sink->Release();
    if (m_stream != nullptr) m_stream->Release();
    for (int tick = 0; tick < kMaxReapTicks && VideoPlayerDeleter::PendingCount() != 0; ++tick) {
        LetWorkersSettle();
        VireRuntime::Tick();
    }
}

IAudioSinkExposed* PipelineRun::MakeSink(SinkKind kind) {
    if (kind == SinkKind::WaveOut) return RootRefLockWR<WaveOutAudioSink>::New();
    if (kind != SinkKind::HostEngine) return nullptr;
    auto* sink = RootRefLockWR<Sonus2Sink>::New();
    if (sink != nullptr) sink->SetEngine(VireRuntime::Sonus2GetAudioFunction(), VireRuntime::Sonus2GetPositionFunction(), 0);
    return sink;
}

void PipelineRun::MakeTexture(int64_t width, int64_t height) {
    DropTexture();
    if (width <= 0 || height <= 0 || width * height > kMaxTexturePixels) return;
    m_texture = VireRuntime::CreateTexture(static_cast<int32_t>(width), static_cast<int32_t>(height));
    if (m_texture != nullptr) m_player->SetBgraTexture(m_texture);
}

void PipelineRun::DropTexture() {
    if (m_texture != nullptr) m_writes += m_texture->GetWriteCount();
    if (m_texture != nullptr) m_texture->Release();
    m_texture = nullptr;
}

bool PipelineRun::Ended() const { return m_player->GetState() == static_cast<int32_t>(State::DONE); }

void PipelineRun::Play() {
    if (m_player == nullptr || m_stream == nullptr) return;
    LetWorkersSettle();
    for (int tick = 0; tick < kMaxTicks; ++tick) {
        RunSteps(tick);
        if (Ended() && !HasStepsAfter(tick)) return;
        Tick(m_plan.tickNs);
    }
}

// A step still to come may start a finished player again (a seek after DONE plays again).
bool PipelineRun::HasStepsAfter(int tick) const {
    for (const Step& step : m_plan.steps)
        if (step.tick > tick) return true;
    return false;
}

void PipelineRun::PrintSummary() const {
    if (m_player == nullptr) return;
    const PlaybackStatistics statistics = m_player->GetPlaybackStatistics();
    const int64_t writes = m_writes + (m_texture != nullptr ? m_texture->GetWriteCount() : 0);
    std::fprintf(stderr, "  state %d after %d ticks, media time %.3f s of %.3f s, decoded %u, texture writes %lld, %s\n",
                 static_cast<int>(m_player->GetState()), m_ticks, static_cast<double>(m_player->GetMediaTime()) / kSecond,
                 static_cast<double>(m_player->GetDuration()) / kSecond, statistics.decoded,
                 static_cast<long long>(writes), VideoPlayer::ErrorText(m_player->GetLastError()));
    std::fprintf(stderr, "  tracked blocks:");
    for (const auto& entry : VireRuntime::MemoryByTag())
        std::fprintf(stderr, " %s=%llu", entry.first.c_str(), static_cast<unsigned long long>(entry.second.liveBlocks));
    std::fprintf(stderr, "\n");
}

void PipelineRun::RunSteps(int tick) {
    for (const Step& step : m_plan.steps)
        if (step.tick == tick) Act(step);
}

void PipelineRun::Act(const Step& step) {
    switch (step.action) {
        case Action::Seek: Seek(step.argument); break;
        case Action::Pause: m_player->Pause(); break;
        case Action::Resume: m_player->Resume(); break;
        case Action::SelectAudio: {
            ExposedCallResult refusal;
            m_player->SelectAudioTrack(step.argument % 5 - 1, refusal);
            break;
        }
        case Action::SelectSubtitle: m_player->SelectSubtitleTrack(step.argument % 5 - 1); break;
        case Action::LeapClock: VireRuntime::AdvanceClockNs(uint64_t{step.argument} * 50000000); break;
        case Action::HoldClock:
            for (int held = 0; held < step.argument % 32; ++held) Tick(0);
            break;
        case Action::DropTexture: DropTexture(); break;
        case Action::Reinitialize:
            m_player->Initialize(m_stream, m_sink, (step.argument >> 3) & 3, (step.argument & 4) != 0);
            break;
        // (A device that stalls is seen by the sink after real time has passed: not on a run
        // whose ticks take no time.)
        case Action::FailWaveOut: VireRuntime::WaveOutFailWrites(uint32_t{step.argument} + 1); break;
        case Action::Count: break;
    }
}

// Anywhere on the file's stretch, and the edges and beyond.
void PipelineRun::Seek(uint8_t where) {
    const uint64_t start = m_player->GetStartTime();
    const uint64_t duration = m_player->GetDuration();
    const uint64_t stretch = duration > start ? duration - start : 10 * kSecond;
    uint64_t target = start + stretch / kSeekFractions * where;
    switch (where) {
        case kSeekFractions: target = 0; break;
        case kSeekFractions + 1: target = start > 0 ? start - 1 : 0; break;
        case kSeekFractions + 2: target = duration; break;
        case kSeekFractions + 3: target = duration + kSecond; break;
        case kSeekFractions + 4: target = UINT64_MAX; break;
        case kSeekFractions + 5: target = m_player->GetMediaTime(); break;
        default: break;
    }
    m_player->Seek(target);
}

// One host tick, what a script reads after it, the clock moved on and the workers done.
void PipelineRun::Tick(uint64_t advanceNs) {
    ++m_ticks;
    VireRuntime::Tick();
    ReadWhatScriptsRead();
    VireRuntime::AdvanceClockNs(advanceNs);
    LetWorkersSettle();
}

// Every query a script can make, its texts read through, so that what the module hands out is
// checked too.
void PipelineRun::ReadWhatScriptsRead() {
    uint64_t sum = m_player->GetMediaTime() + m_player->GetDuration() + m_player->GetStartTime() +
                   m_player->GetDownloadedMediaTime() + m_player->GetPictureTime();
    VideoInfo info;
    if (m_player->GetVideoInfo(info).Succeeded())
        for (uint32_t i = 0; i < info.count; ++i) sum += Touch(info.entries[i].text) + Touch(info.entries[i].name);
    VideoPlayer::TrackList tracks;
    if (m_player->GetTracks(tracks).Succeeded())
        for (uint32_t i = 0; i < tracks.count; ++i)
            sum += Touch(tracks.tracks[i].codec) + Touch(tracks.tracks[i].language) + Touch(tracks.tracks[i].name);
    if (const SubtitleCues* cues = m_player->GetCurrentSubtitles()) {
        for (uint32_t i = 0; i < cues->GetCurrentCount(); ++i) {
            uint32_t length = 0;
            const char* text = cues->GetCurrentText(i, length);
            for (uint32_t at = 0; at < length; ++at) sum += static_cast<unsigned char>(text[at]);
        }
    }
    sum += m_player->GetPlaybackStatistics().decoded;
    sum += VideoPlayer::ErrorText(m_player->GetLastError()) != nullptr;
    g_read = g_read + sum;
}

// The stand-ins and the log as a fresh process has them.
void ResetRuntime() {
    VireRuntime::WaveOutFailWrites(0);
    VireRuntime::WaveOutClearCapture();
    VireRuntime::Sonus2Reset();
    VireRuntime::ClearLog();
}

void CheckNothingLeft() {
    const VireRuntime::MemoryCount left = VireRuntime::MemoryTotal();
    if (left.liveBlocks == 0) return;
    std::fprintf(stderr, "pipeline fuzz: %llu tracked blocks (%llu bytes) left after the teardown:",
                 static_cast<unsigned long long>(left.liveBlocks), static_cast<unsigned long long>(left.liveBytes));
    for (const auto& entry : VireRuntime::MemoryByTag())
        std::fprintf(stderr, " %s=%llu", entry.first.c_str(), static_cast<unsigned long long>(entry.second.liveBlocks));
    std::fprintf(stderr, "\n");
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool prepared = [] {
        VireSetScriptEngine(&kScriptEngine);
        VireRuntime::SetManualClock(true);
        VireRuntime::SetClock(kSecond / 100);
        return true;
    }();
    (void)prepared;
    static const bool verbose = std::getenv("VP_FUZZ_VERBOSE") != nullptr;
    const Plan plan = PipelineInput::Read(data, size);
    Watchdog::Instance().Arm("a run of " + std::to_string(size) + " bytes");
    {
        PipelineRun run(plan);
        run.Play();
        if (verbose) run.PrintSummary();
    }
    ResetRuntime();
    CheckNothingLeft();
    Watchdog::Instance().Disarm();
    return 0;
}
