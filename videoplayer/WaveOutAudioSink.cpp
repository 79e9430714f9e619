#include "WaveOutAudioSink.h"

#include <cmath>
#include <cstring>

#include "AudioTime.h"
#include "ChannelLayout.h"
#include "ModuleLog.h"
#include "VireDiagnostics.h"
#include "VireTime.h"

namespace {

// Without a device nothing calls the worker back when a buffer's time is over: it sleeps until
// then, but at most this long, so that it follows a clock that moves by other than real time.
constexpr uint32_t kSilentWaitMaxMs = 5;
// A worker waiting for the device looks at its counter this often (real time), so that a device
// that has stopped is noticed however the runtime clock moves.
constexpr uint32_t kDeviceWaitMaxMs = 100;

const Ve::IID kIID_WaveOutAudioSink("WaveOutAudioSink");

// 16-bit PCM; more than two channels as WAVE_FORMAT_EXTENSIBLE with the speakers of their layout.
WAVEFORMATEXTENSIBLE DeviceFormat(const AudioMetadata& metadata) {
    WAVEFORMATEXTENSIBLE extensible{};
    WAVEFORMATEX& format = extensible.Format;
    const auto blockAlign = static_cast<WORD>(metadata.channels * 2);
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = static_cast<WORD>(metadata.channels);
    format.nSamplesPerSec = metadata.sampleRate;
    format.nAvgBytesPerSec = blockAlign * metadata.sampleRate;
    format.nBlockAlign = blockAlign;
    format.wBitsPerSample = 16;
    format.cbSize = 0;
    if (metadata.channels > 2) {
        format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        format.cbSize = static_cast<WORD>(sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX));
        extensible.Samples.wValidBitsPerSample = 16;
        extensible.dwChannelMask = ChannelLayout::WaveChannelMask(metadata.channels);
        extensible.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    }
    return extensible;
}

// Scales the samples by the volume, rounded half away from zero and clamped to 16 bits. A volume
// that is not a number silences them; 1.0 leaves them as they are.
void ApplyVolume(int16_t* samples, uint64_t count, float volume) {
    if (volume == 1.0f) return;
    const float gain = std::isnan(volume) ? 0.0f : volume;
    for (uint64_t i = 0; i < count; ++i) {
        const float scaled = std::round(static_cast<float>(samples[i]) * gain);
        samples[i] = static_cast<int16_t>(std::fmax(-32768.0f, std::fmin(32767.0f, scaled)));
    }
}

bool IsQueuedOnDevice(const WAVEHDR& header) {
    const DWORD flags = VireWaveHeaderFlags(header);
    return (flags & WHDR_PREPARED) && !(flags & WHDR_DONE);
}

}  // namespace

ClassInfo& WaveOutAudioSink::ClassDescription() {
    static const MemberEntry members[] = {
        {"volume", MemberKindFloat, VIRE_FIELD_OFFSET(WaveOutAudioSink, m_volume), 4, nullptr,
         "Audio volume (from 0 to 1)", MemberReadWrite, 0, nullptr, nullptr},
        {},
    };
    static ClassInfo info{Ve::Clsid("_videoplayer", "WaveOutAudioSink"),
                          kIID_WaveOutAudioSink,
                          "",
                          AudioSinkInterfaces<kIID_WaveOutAudioSink>(),
                          members,
                          nullptr,
                          {0, 0, 0},
                          nullptr,
                          0,
                          {}};
    return info;
}

WaveOutAudioSink::~WaveOutAudioSink() {
    ScopedLock control(m_controlMutex);
    StopWorker();
    m_metadata.store(nullptr);
    m_pcmQueue.store(nullptr);
}

// Called again after every seek. A worker that is still taking frames just carries on with the
// queue. One that has taken the end of its input (draining, or ended) while the queue has new
// input since would never play what the seek brings, so it is replaced; one whose end is still
// the queue's end took what the seek brought already (a short remainder fits in the device's
// buffers before playback resumes), and replacing it would throw that away. A new worker finds
// the clock rebased on a time marker at the head of the queue already, so that no position read
// while it takes the marker is an old one.
void WaveOutAudioSink::Start(Owner owner, int32_t pauses, const AudioMetadata* metadata, FrameQueue<PcmFrame>* queue) {
    ScopedLock control(m_controlMutex);
    TakeVolume();
    if (m_owner.load() != owner) ChangeOwner(owner, pauses);
    if (m_thread.IsJoinable() && m_inputEnded.load() && HasNewInput(*queue)) StopWorker();
    m_metadata.store(metadata);
    FrameQueue<PcmFrame>* previous = m_pcmQueue.exchange(queue);
    if (previous != nullptr && previous != queue) previous->WakeConsumer();  // a worker waiting there looks again
    m_deviceWake.Signal();
    if (m_thread.IsJoinable()) return;
    m_finished.store(false);
    {
        ScopedLock lock(m_waveOutMutex);  // no worker runs: the output is closed
        m_tailRunning = false;
        uint64_t marker = 0;
        if (PeekFrontTimeMarker(*queue, marker)) {
            m_baseTime = marker;
            m_closedPosition = 0;
        }
    }
    // Made by noxcore's starter thread: the caller (the controller's tick) does not wait for it.
    if (m_thread.StartDeferred(&WaveOutAudioSink::WorkerThread, this, &WaveOutAudioSink::WorkerRefused)) return;
    WorkerRefused();
}

// Without its worker nothing will be heard: the sink counts as played out and its position runs
// on by the clock, so that the picture still plays to its end; a seek's new input makes the next
// Start try again. On the starter thread when the system refuses the worker: it takes
// m_waveOutMutex alone, never m_controlMutex, under which a worker is joined.
void WaveOutAudioSink::WorkerRefused() {
    NOX::LogFuncChannel(kModuleLogChannel, 0, 0, "WaveOutAudioSink: could not start the output thread");
    m_pcmQueue.store(nullptr);  // not read: its time markers no longer give the position
    ScopedLock lock(m_waveOutMutex);
    m_tailClock.Start();
    m_tailRunning = true;
    m_inputEnded.store(true);
    m_finished.store(true);
}

void WaveOutAudioSink::Stop(Owner owner) {
    ScopedLock control(m_controlMutex);
    if (m_owner.load() != owner) return;
    ChangeOwner(nullptr, 0);
}

// The previous owner's run ends and its queue is let go; the sink starts over as a new one,
// with the new owner's pauses.
void WaveOutAudioSink::ChangeOwner(Owner owner, int32_t pauses) {
    StopWorker();
    m_metadata.store(nullptr);
    m_pcmQueue.store(nullptr);
    ScopedLock lock(m_waveOutMutex);  // no worker runs: the output is closed
    m_owner.store(owner);
    m_pauseCount = pauses;
    m_tailClock = Stopwatch();
    for (int32_t i = 0; i < pauses; ++i) m_tailClock.Pause();
    m_tailRunning = false;
    m_baseTime = 0;
    m_closedPosition = 0;
}

// The worker is woken from its wait for input, so that the join is short.
void WaveOutAudioSink::StopWorker() {
    if (m_thread.IsJoinable()) {
        m_stop.store(true);
        WakeWorker();
        m_thread.Join();
    }
    m_stop.store(false);
    m_finished.store(false);
    m_inputEnded.store(false);
}

void WaveOutAudioSink::Pause(Owner owner) {
    ScopedLock control(m_controlMutex);
    if (m_owner.load() != owner) return;
    ScopedLock lock(m_waveOutMutex);
    if (m_pauseCount == 0) {
        if (m_waveOut != nullptr) waveOutPause(m_waveOut);
        if (m_silent) m_silentClock.Pause();
    }
    m_tailClock.Pause();
    m_pauseCount += 1;
    lock.Unlock();
    WakeWorker();
}

void WaveOutAudioSink::Resume(Owner owner) {
    ScopedLock control(m_controlMutex);
    if (m_owner.load() != owner) return;
    ScopedLock lock(m_waveOutMutex);
    m_pauseCount -= 1;
    m_tailClock.Resume();
    if (m_pauseCount == 0) {
        if (m_waveOut != nullptr) waveOutRestart(m_waveOut);
        if (m_silent) m_silentClock.Resume();
    }
    lock.Unlock();
    WakeWorker();  // a paused worker waits for the resume
}

// Wherever the worker waits: for the device or for the queue.
void WaveOutAudioSink::WakeWorker() {
    m_deviceWake.Signal();
    if (FrameQueue<PcmFrame>* queue = m_pcmQueue.load()) queue->WakeConsumer();
}

// The device's callback, on whichever thread the device calls it: only a buffer given back
// matters, and all the worker needs is a wake-up. A callback may call almost nothing of the
// system (no waveOut function, no lock): the signal is one SetEvent on Windows and takes no lock
// of noxcore's (SemaphoreWin32.cpp).
void CALLBACK WaveOutAudioSink::OnDeviceMessage(HWAVEOUT /*device*/, UINT message, DWORD_PTR instance,
                                                DWORD_PTR /*header*/, DWORD_PTR /*unused*/) {
    if (message == WOM_DONE) reinterpret_cast<WaveOutAudioSink*>(instance)->m_deviceWake.Signal();
}

// A time marker waiting at the head of the queue makes everything before it obsolete: the clock
// stands at its time already, before the worker has got to it.
uint64_t WaveOutAudioSink::GetPosition() {
    TakeVolume();
    FrameQueue<PcmFrame>* queue = m_pcmQueue.load();
    uint64_t marker = 0;
    if (queue != nullptr && PeekFrontTimeMarker(*queue, marker)) return marker;
    ScopedLock lock(m_waveOutMutex);
    if (IsOutputOpenLocked()) return PlayedNsLocked() + m_baseTime;
    return m_baseTime + m_closedPosition + (m_tailRunning ? m_tailClock.GetElapsed() : 0);
}

// The progress of the open output: the device's sample counter (kept in 64 bits across its
// wraps), or the silent clock's.
uint64_t WaveOutAudioSink::PlayedNsLocked() {
    uint64_t samples = m_playedSamples.GetTotal();
    if (m_waveOut != nullptr) {
        MMTIME time{};
        time.wType = TIME_SAMPLES;
        if (waveOutGetPosition(m_waveOut, &time, sizeof(time)) == MMSYSERR_NOERROR && time.wType == TIME_SAMPLES)
            samples = m_playedSamples.Update(time.u.sample);
    } else if (m_silent) {
        samples = m_silentClock.GetHeard();
    }
    return SamplesToNsInMicroseconds(samples, m_outputRate);
}

void WaveOutAudioSink::WorkerThread() {
    tmTaskletZone zone(2, "WaveOutAudioSink::WorkerThread");
    BufferRing ring;
    if (!m_stop.load()) PlayInput(ring);
    EndRun();
}  // the ring gives back every frame still held, after the device has let go of them

void WaveOutAudioSink::PlayInput(BufferRing& ring) {
    while (!m_stop.load()) {
        FrameQueue<PcmFrame>& queue = *m_pcmQueue.load();
        FramePtr<PcmFrame> frame = queue.PopUnless([&] { return m_stop.load() || IsTimeMarkerAtFront(queue); });
        if (m_stop.load()) return;
        if (!frame) {
            if (TakeFrontTimeMarker(queue, [&](uint64_t timestamp) { OnTimeMarker(ring, timestamp); })) continue;
            m_inputEnded.store(true);
            if (WaitForDrain(ring) != Wait::Superseded) return;
            m_inputEnded.store(false);
            continue;
        }
        bool open;
        {
            ScopedLock lock(m_waveOutMutex);
            open = IsOutputOpenLocked();
        }
        if (!open && !OpenOutput()) return;
        // Stopped while waiting for the buffer: the popped frame goes back, and the end of the run
        // resets the device before any header or held frame is touched. Superseded by a time
        // marker (a seek while the device is paused): the frame is obsolete and goes back.
        const Wait wait = WaitForBuffer(ring);
        if (wait == Wait::Stopped) return;
        if (wait == Wait::Superseded) continue;
        if (m_silent)
            PlaySilently(ring, *frame);
        else
            PlayOnDevice(ring, std::move(frame));
    }
}

// A time marker starts a new stretch of audio: what is queued is dropped, and the clock stands at
// the marker's time until the next samples are heard.
void WaveOutAudioSink::OnTimeMarker(BufferRing& ring, uint64_t timestamp) {
    HWAVEOUT device = nullptr;
    {
        ScopedLock lock(m_waveOutMutex);
        device = TakeOutputLocked();
        m_closedPosition = 0;
        m_tailRunning = false;
        m_baseTime = timestamp;
    }
    CloseDevice(device);
    std::memset(m_headers, 0, sizeof(m_headers));
    for (FramePtr<PcmFrame>& held : ring.frames) held.Reset();
    for (uint64_t& end : ring.silentEnds) end = 0;
    ring.next = 0;
}

// The device, or without one the silent clock. False only when there is no metadata to open with.
// The device is opened before m_waveOutMutex is taken: opening may take milliseconds (a system
// driver, the stand-in's thread), and the main thread reads the position under that lock. Only
// this thread installs or closes the output, so the other threads see it closed until then (a
// pause meanwhile is counted, and applied to the device as it is installed).
bool WaveOutAudioSink::OpenOutput() {
    const AudioMetadata* metadata = m_metadata.load();
    if (metadata == nullptr) return false;
    const WAVEFORMATEXTENSIBLE format = DeviceFormat(*metadata);
    HWAVEOUT device = nullptr;
    MMRESULT result = waveOutOpen(&device, WAVE_MAPPER, &format.Format, reinterpret_cast<DWORD_PTR>(&OnDeviceMessage),
                                  reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
    ScopedLock lock(m_waveOutMutex);
    m_outputRate = metadata->sampleRate;
    if (result == MMSYSERR_NOERROR && device != nullptr) {
        m_waveOut = device;
        m_writtenSamples = 0;
        m_progress = DeviceProgress();
        if (m_pauseCount != 0) waveOutPause(m_waveOut);
        // The counter starts at 0 on a fresh device; counting from its first reading keeps the
        // position right whatever it starts at.
        MMTIME time{};
        time.wType = TIME_SAMPLES;
        waveOutGetPosition(m_waveOut, &time, sizeof(time));
        m_playedSamples.Reset(time.wType == TIME_SAMPLES ? time.u.sample : 0);
        return true;
    }
    if (!m_reportedNoDevice) {
        m_reportedNoDevice = true;
        NOX::LogFuncChannel(kModuleLogChannel, 0, 0,
                            "WaveOutAudioSink: could not open the audio device (error %u); playing on without sound",
                            static_cast<unsigned>(result));
    }
    m_silent = true;
    m_silentClock.Open(m_outputRate, m_pauseCount != 0);
    m_playedSamples.Reset(0);
    return true;
}

// The buffer to use next must be free: on the device, unprepared (it waits while the device
// still plays it, until the device gives a buffer back); without one, the silent clock past its
// frame.
WaveOutAudioSink::Wait WaveOutAudioSink::WaitForBuffer(BufferRing& ring) {
    const uint32_t i = ring.next;
    for (;;) {
        if (m_silent) {
            ScopedLock lock(m_waveOutMutex);
            if (m_silentClock.GetHeard() >= ring.silentEnds[i]) return Wait::Done;
        } else {
            if (!(VireWaveHeaderFlags(m_headers[i]) & WHDR_PREPARED)) return Wait::Done;
            if (waveOutUnprepareHeader(m_waveOut, &m_headers[i], sizeof(WAVEHDR)) != WAVERR_STILLPLAYING)
                return Wait::Done;
        }
        if (m_stop.load()) return Wait::Stopped;
        if (IsMarkerWaiting()) return Wait::Superseded;
        WaitForOutput(ring, ring.silentEnds[i]);
    }
}

// While the output plays, the worker waits for the device to give a buffer back
// (OnDeviceMessage signals m_deviceWake): a seek's time marker is then seen within one buffer,
// and the frames the decoder pushes meanwhile do not wake it. Paused, nothing comes back: it
// waits for the queue instead (a marker's push, a flush), or for the resume. Without a device it
// sleeps until the silent clock reaches `silentEnd`. A pause, a resume, a new queue and the stop
// wake both waits. A device that gives nothing back is looked at every kDeviceWaitMaxMs, and one
// that has stalled is given up.
void WaveOutAudioSink::WaitForOutput(BufferRing& ring, uint64_t silentEnd) {
    bool paused;
    {
        ScopedLock lock(m_waveOutMutex);
        paused = m_pauseCount != 0;
    }
    if (paused) {
        m_progress.known = false;  // a paused device's counter stands: the limit counts from the resume
        m_pcmQueue.load()->WaitForConsumerWake();
    } else if (m_silent) {
        NoxThreadSleep(SilentWaitMs(silentEnd));
    } else if (!m_deviceWake.WaitFor(kDeviceWaitMaxMs) && HasDeviceStalled()) {
        FallBackToSilence(ring, "the device stopped playing", MMSYSERR_NOERROR);
    }
}

// The device's counter has not moved for kOutputStallLimitMs of the runtime clock.
bool WaveOutAudioSink::HasDeviceStalled() {
    const uint64_t now = NoxGetTimestamp();
    uint64_t played;
    {
        ScopedLock lock(m_waveOutMutex);
        PlayedNsLocked();  // reads the device's counter
        played = m_playedSamples.GetTotal();
    }
    if (!m_progress.known || played != m_progress.samples) {
        m_progress = DeviceProgress{true, played, now};
        return false;
    }
    const uint64_t limitTicks = NoxGetTimestampFrequency() * kOutputStallLimitMs / 1000;
    return now - m_progress.ticks >= limitTicks;
}

// The device has failed: it is closed, and what it held and everything after plays on the
// silent clock from the sample the device stood at, as if heard in turn, so that the position
// goes on without a jump. `result` is the failed call's, or MMSYSERR_NOERROR for a stall.
void WaveOutAudioSink::FallBackToSilence(BufferRing& ring, const char* call, MMRESULT result) {
    HWAVEOUT device = nullptr;
    {
        ScopedLock lock(m_waveOutMutex);
        PlayedNsLocked();
        const uint64_t heard = m_playedSamples.GetTotal();
        const uint64_t unheard = m_writtenSamples > heard ? m_writtenSamples - heard : 0;
        device = TakeOutputLocked();
        m_silent = true;
        m_silentClock.Open(m_outputRate, m_pauseCount != 0, heard);
        m_silentClock.Queue(unheard);
        for (uint64_t& end : ring.silentEnds) end = m_silentClock.GetQueued();
    }
    CloseDevice(device);
    std::memset(m_headers, 0, sizeof(m_headers));
    for (FramePtr<PcmFrame>& held : ring.frames) held.Reset();  // the device has let go of them
    m_progress = DeviceProgress();
    if (result == MMSYSERR_NOERROR)
        NOX::LogFuncChannel(kModuleLogChannel, 0, 0, "WaveOutAudioSink: %s; playing on without sound", call);
    else
        NOX::LogFuncChannel(kModuleLogChannel, 0, 0, "WaveOutAudioSink: %s failed (error %u); playing on without sound",
                            call, static_cast<unsigned>(result));
}

// How long until the silent clock reaches `samples`, in whole ms from 1 to kSilentWaitMaxMs.
uint32_t WaveOutAudioSink::SilentWaitMs(uint64_t samples) {
    ScopedLock lock(m_waveOutMutex);
    if (m_outputRate == 0) return 1;
    const uint64_t heard = m_silentClock.GetHeard();
    const uint64_t left = samples > heard ? samples - heard : 0;
    const uint64_t ms = (left * 1000 + m_outputRate - 1) / m_outputRate;
    return ms < 1 ? 1 : ms > kSilentWaitMaxMs ? kSilentWaitMaxMs : static_cast<uint32_t>(ms);
}

// A seek's time marker at the head of the queue: the audio before it will never be heard.
bool WaveOutAudioSink::IsMarkerWaiting() {
    uint64_t marker = 0;
    return PeekFrontTimeMarker(*m_pcmQueue.load(), marker);
}

// After the end of the input, new input: a flush has opened the queue again, or filled it.
bool WaveOutAudioSink::HasNewInput(FrameQueue<PcmFrame>& queue) {
    return !queue.IsFinished() || queue.GetCount() != 0;
}

void WaveOutAudioSink::PlayOnDevice(BufferRing& ring, FramePtr<PcmFrame> frame) {
    const uint32_t i = ring.next;
    WAVEHDR& header = m_headers[i];
    std::memset(&header, 0, sizeof(header));
    ChannelLayout::ReorderToWave(frame->data, frame->channels, frame->samples);  // the frame is the sink's now
    ApplyVolume(frame->data, uint64_t{frame->channels} * frame->samples, m_workerVolume.load());
    header.lpData = reinterpret_cast<LPSTR>(frame->data);
    header.dwBufferLength = static_cast<DWORD>(uint64_t{frame->channels} * frame->samples * 2);
    MMRESULT result = waveOutPrepareHeader(m_waveOut, &header, sizeof(WAVEHDR));
    const char* failed = "waveOutPrepareHeader";
    if (result == MMSYSERR_NOERROR) {
        result = waveOutWrite(m_waveOut, &header, sizeof(WAVEHDR));
        failed = "waveOutWrite";
    }
    if (result != MMSYSERR_NOERROR) {  // closing the device unprepares this header too
        FallBackToSilence(ring, failed, result);
        PlaySilently(ring, *frame);
        return;
    }
    m_writtenSamples += frame->samples;
    ring.frames[i] = std::move(frame);  // the frame this buffer played before goes back
    ring.next = (i + 1) % kBufferCount;
}

void WaveOutAudioSink::PlaySilently(BufferRing& ring, const PcmFrame& frame) {
    const uint32_t i = ring.next;
    ScopedLock lock(m_waveOutMutex);
    m_silentClock.Queue(frame.samples);
    ring.silentEnds[i] = m_silentClock.GetQueued();
    ring.next = (i + 1) % kBufferCount;
}

// The input has ended: once every buffer has played, the sink is finished. While paused nothing
// plays, so the drain waits; new input after a seek ends the wait.
WaveOutAudioSink::Wait WaveOutAudioSink::WaitForDrain(BufferRing& ring) {
    while (!m_stop.load()) {
        if (IsDrained()) {
            m_finished.store(true);
            return Wait::Done;
        }
        if (HasNewInput(*m_pcmQueue.load())) return Wait::Superseded;
        WaitForOutput(ring, SilentQueued());
    }
    return Wait::Stopped;
}

uint64_t WaveOutAudioSink::SilentQueued() {
    ScopedLock lock(m_waveOutMutex);
    return m_silentClock.GetQueued();
}

bool WaveOutAudioSink::IsDrained() {
    if (m_silent) {
        ScopedLock lock(m_waveOutMutex);
        return m_silentClock.GetHeard() >= m_silentClock.GetQueued();
    }
    for (const WAVEHDR& header : m_headers)
        if (IsQueuedOnDevice(header)) return false;
    return true;
}

// The clock keeps the position at which the output closes.
void WaveOutAudioSink::EndRun() {
    HWAVEOUT device = nullptr;
    {
        ScopedLock lock(m_waveOutMutex);
        if (IsOutputOpenLocked()) {
            m_closedPosition = PlayedNsLocked();
            device = TakeOutputLocked();
        }
        // Every sample has been heard: the clock runs on from there, so that pictures after the
        // end of the audio still come due (a track's audio often ends before its video).
        if (!m_stop.load()) {
            m_tailClock.Start();
            m_tailRunning = true;
        }
    }
    CloseDevice(device);
}

// The output counts as closed from here on; the device taken, if any, is the caller's to close
// once it has let m_waveOutMutex go (closing may take milliseconds: a system driver, the
// stand-in's thread, while the main thread waits under that lock for the position).
HWAVEOUT WaveOutAudioSink::TakeOutputLocked() {
    m_silent = false;
    HWAVEOUT device = m_waveOut;
    m_waveOut = nullptr;
    return device;
}

// The device gives back every queued buffer at once before its headers are unprepared. The
// worker's own: no other thread reaches a device taken out of m_waveOut.
void WaveOutAudioSink::CloseDevice(HWAVEOUT device) {
    if (device == nullptr) return;
    waveOutReset(device);
    for (WAVEHDR& header : m_headers)
        if (VireWaveHeaderFlags(header) & WHDR_PREPARED) waveOutUnprepareHeader(device, &header, sizeof(WAVEHDR));
    waveOutClose(device);
}
