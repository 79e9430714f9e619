// The virtual waveOut device: the waveOut functions of machines without winmm, and on Windows
// the device behind winmm's names in the test executables (WaveOutRouting.cpp). Each open device plays the buffers
// written to it, in order and at the sample rate of its format, on the runtime clock: a buffer
// is being heard from the moment the one before it ends (or from its write, when the device had
// run dry) until its last sample has been played, and then it is marked done. Paused, the
// device holds its position; reset, it gives every buffer back at once and counts from 0.
//
// Playback is worked out from the clock whenever the device is called, so positions are exact;
// a thread per device marks buffers done as the clock passes their end, because callers watch
// the header flags without calling the device. A device opened with CALLBACK_FUNCTION calls its
// callback as the system's does: WOM_OPEN, WOM_DONE for every buffer given back (as the clock
// passes its end, or at a reset), WOM_CLOSE. The callback may run on any thread that calls the
// device, with the device's lock held: like the system's, it must not call waveOut functions.
// The device thread sleeps until the end of the buffer being heard, on the real clock or the
// manual one (WaitForClockUnlessWoken), and is woken by whatever changes that end.

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "NoxActivity.h"
#include "PlaybackTimeline.h"
#include "PlayedCapture.h"
#include "VireDeviceControl.h"
#include "VireTime.h"
#include "VireWaveOut.h"
#include "VirtualWaveOut.h"

namespace {

constexpr uint32_t kMaxChannels = 8;
// Every device stands as a device that has hung does: nothing more is heard or given back.
std::atomic<bool> g_stalled{false};
constexpr uint32_t kMaxSampleRate = 768000;
void SetFlags(WAVEHDR* header, DWORD flags) { __atomic_fetch_or(&header->dwFlags, flags, __ATOMIC_RELEASE); }
void ClearFlags(WAVEHDR* header, DWORD flags) { __atomic_fetch_and(&header->dwFlags, ~flags, __ATOMIC_RELEASE); }

struct Capture {
    std::mutex mutex;
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t formatTag = 0;
    uint32_t channelMask = 0;
    uint32_t opens = 0;
    VireRuntime::PlayedCapture<int16_t> played;
};

Capture& TheCapture() {
    static Capture* capture = new Capture;  // never destroyed: devices may play during exit
    return *capture;
}

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

uint32_t BitCount(DWORD mask) {
    uint32_t count = 0;
    for (; mask != 0; mask &= mask - 1) ++count;
    return count;
}

// WAVE_FORMAT_EXTENSIBLE as the system plays it: integer PCM of all its bits, and a speaker for
// every channel (or no speakers named at all).
bool IsPlayableExtension(const WAVEFORMATEX& format) {
    if (format.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) return false;
    const auto& extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format);
    return SameGuid(extensible.SubFormat, KSDATAFORMAT_SUBTYPE_PCM) &&
           extensible.Samples.wValidBitsPerSample == format.wBitsPerSample &&
           (extensible.dwChannelMask == 0 || BitCount(extensible.dwChannelMask) == format.nChannels);
}

bool IsPlayableFormat(const WAVEFORMATEX& format) {
    const bool pcm = format.wFormatTag == WAVE_FORMAT_PCM ||
                     (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && IsPlayableExtension(format));
    return pcm && format.wBitsPerSample == 16 && format.nChannels >= 1 &&
           format.nChannels <= kMaxChannels && format.nSamplesPerSec >= 1 && format.nSamplesPerSec <= kMaxSampleRate &&
           format.nBlockAlign == format.nChannels * 2 &&
           format.nAvgBytesPerSec == format.nSamplesPerSec * format.nBlockAlign;
}

DWORD ChannelMaskOf(const WAVEFORMATEX& format) {
    if (format.wFormatTag != WAVE_FORMAT_EXTENSIBLE) return 0;
    return reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format).dwChannelMask;
}

// The client's callback of CALLBACK_FUNCTION, as the system calls it.
using WaveOutCallback = void(CALLBACK*)(HWAVEOUT device, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                                        DWORD_PTR param2);

struct Client {
    WaveOutCallback callback = nullptr;
    DWORD_PTR instance = 0;
};

class VirtualWaveOut {
public:
    VirtualWaveOut(const WAVEFORMATEX& format, uint32_t counterOrigin, Client client)
        : m_format(format), m_timeline(format.nSamplesPerSec), m_played(counterOrigin), m_client(client) {
        NoxActivity::ThreadStarting();
        m_thread = std::thread([this] {
            NoxActivity::ThisThreadIsCounted();
            Run();
            NoxActivity::ThreadEnded();
        });
    }
    ~VirtualWaveOut() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closing = true;
        }
        WakeThread();
        m_thread.join();
    }

    void Notify(UINT message, DWORD_PTR param = 0) const {
        if (m_client.callback != nullptr)
            m_client.callback(reinterpret_cast<HWAVEOUT>(const_cast<VirtualWaveOut*>(this)), message,
                              m_client.instance, param, 0);
    }
    VirtualWaveOut(const VirtualWaveOut&) = delete;
    VirtualWaveOut& operator=(const VirtualWaveOut&) = delete;

    MMRESULT Prepare(WAVEHDR* header) {
        std::lock_guard<std::mutex> lock(m_mutex);
        SetFlags(header, WHDR_PREPARED);
        return MMSYSERR_NOERROR;
    }

    MMRESULT Unprepare(WAVEHDR* header) {
        std::lock_guard<std::mutex> lock(m_mutex);
        Advance();
        if (VireWaveHeaderFlags(*header) & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
        ClearFlags(header, WHDR_PREPARED);
        return MMSYSERR_NOERROR;
    }

    // The device thread is woken only when playback begins with this buffer: while it plays,
    // the thread waits for the end of the buffer at the head, which a write does not change.
    MMRESULT Write(WAVEHDR* header) {
        bool began = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            DWORD flags = VireWaveHeaderFlags(*header);
            if (!(flags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
            if (flags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
            Advance();
            ClearFlags(header, WHDR_DONE);
            SetFlags(header, WHDR_INQUEUE);
            m_queue.push_back({header, header->dwBufferLength / m_format.nBlockAlign, 0});
            if (!m_paused && !m_timeline.IsRunning()) {
                m_timeline.Begin(NoxGetTimestamp(), m_played);
                began = true;
            }
        }
        if (began) WakeThread();
        return MMSYSERR_NOERROR;
    }

    MMRESULT Pause() {
        std::lock_guard<std::mutex> lock(m_mutex);
        Advance();
        m_paused = true;
        m_timeline.End();
        return MMSYSERR_NOERROR;
    }

    MMRESULT Restart() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_paused) return MMSYSERR_NOERROR;
            m_paused = false;
            if (!m_queue.empty()) m_timeline.Begin(NoxGetTimestamp(), m_played);
        }
        WakeThread();
        return MMSYSERR_NOERROR;
    }

    // Every queued buffer back at once, marked done; the position starts again from 0.
    MMRESULT Reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        Advance();
        for (const Queued& entry : m_queue) GiveBack(entry.header);
        m_queue.clear();
        m_timeline.End();
        m_played = 0;
        return MMSYSERR_NOERROR;
    }

    MMRESULT GetPosition(MMTIME* time) {
        std::lock_guard<std::mutex> lock(m_mutex);
        Advance();
        const auto samples = static_cast<DWORD>(m_played);  // the counter wraps at 2^32
        switch (time->wType) {
            case TIME_BYTES:
                time->u.cb = samples * m_format.nBlockAlign;
                break;
            case TIME_MS:
                time->u.ms = static_cast<DWORD>(m_played * 1000 / m_format.nSamplesPerSec);
                break;
            default:  // an unsupported type is answered in samples, as the system does
                time->wType = TIME_SAMPLES;
                time->u.sample = samples;
                break;
        }
        return MMSYSERR_NOERROR;
    }

    // The end of a stall: the thread looks again at what it plays.
    void Wake() { WakeThread(); }

    bool HasQueuedBuffers() {
        std::lock_guard<std::mutex> lock(m_mutex);
        Advance();
        return !m_queue.empty();
    }

    VireRuntime::WaveOutDeviceState State() {
        std::lock_guard<std::mutex> lock(m_mutex);
        Advance();
        VireRuntime::WaveOutDeviceState state;
        state.paused = m_paused;
        state.queuedBuffers = static_cast<uint32_t>(m_queue.size());
        state.sampleRate = m_format.nSamplesPerSec;
        state.channels = m_format.nChannels;
        return state;
    }

private:
    struct Queued {
        WAVEHDR* header;
        uint64_t samples;  // whole samples in the buffer; a trailing partial sample is not played
        uint64_t played;
    };

    void GiveBack(WAVEHDR* header) const {
        ClearFlags(header, WHDR_INQUEUE);
        SetFlags(header, WHDR_DONE);
        Notify(WOM_DONE, reinterpret_cast<DWORD_PTR>(header));
    }

    // The device thread looks again at what it plays: after a write that starts playback, a
    // restart or the close.
    void WakeThread() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_woken.store(true);
            m_changedWaiters.WakeAll();
        }
        m_changed.notify_all();
        VireRuntime::WakeClockWaiters();
    }

    // Plays what the clock says has been heard since the last call, capturing it; buffers that
    // end are marked done. A device that runs dry stops its stretch of playback.
    void Advance() {
        if (!m_timeline.IsRunning()) return;  // paused, or nothing to play
        if (g_stalled.load()) return;
        const uint64_t target = m_timeline.PlayedBy(NoxGetTimestamp());
        while (!m_queue.empty()) {
            Queued& head = m_queue.front();
            uint64_t left = head.samples - head.played;
            uint64_t take = target > m_played ? target - m_played : 0;
            if (take > left) take = left;
            if (take > 0) CaptureSamples(head, take);
            head.played += take;
            m_played += take;
            if (head.played < head.samples) break;
            GiveBack(head.header);
            m_queue.pop_front();
        }
        if (m_queue.empty()) m_timeline.End();
    }

    void CaptureSamples(const Queued& entry, uint64_t samples) {
        const char* data = entry.header->lpData + entry.played * m_format.nBlockAlign;
        Capture& capture = TheCapture();
        std::lock_guard<std::mutex> lock(capture.mutex);
        capture.played.Append(data, static_cast<size_t>(samples * m_format.nChannels));
    }

    // Marks buffers done as the clock passes their end. A pause or a reset needs no wake: the
    // thread finds nothing to play when the end it waited for comes.
    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_closing) {
            m_woken.store(false);
            Advance();
            if (!m_timeline.IsRunning() || g_stalled.load()) {
                while (!m_woken.load()) {  // a write, a restart, the close or the end of a stall
                    m_changedWaiters.Rest();
                    m_changed.wait(lock);
                    m_changedWaiters.Resume();
                }
                continue;
            }
            const Queued& head = m_queue.front();
            uint64_t endTicks = m_timeline.TicksWhen(m_played + (head.samples - head.played));
            lock.unlock();
            VireRuntime::WaitForClockUnlessWoken(endTicks, m_woken);
            lock.lock();
        }
    }

    const WAVEFORMATEX m_format;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    NoxActivity::Waiters m_changedWaiters;  // under m_mutex
    std::deque<Queued> m_queue;
    VireRuntime::PlaybackTimeline m_timeline;
    uint64_t m_played;  // samples since open (from the counter origin) or reset
    bool m_paused = false;
    bool m_closing = false;
    const Client m_client;
    std::atomic<bool> m_woken{false};  // set under m_mutex; read by the clock wait without it
    std::thread m_thread;
};

// The open devices, so that a stale or foreign handle is refused. Every call holds the lock
// for its whole run, so a device cannot be closed under a call that is using it.
struct Devices {
    std::mutex mutex;
    std::vector<VirtualWaveOut*> open;
    bool refuseOpen = false;
    uint32_t counterOrigin = 0;
    // Writes fail from the failWritesFrom-th one since the switch was set (0: none fails).
    uint32_t failWritesFrom = 0;
    uint32_t writesSinceSwitch = 0;
};

Devices& TheDevices() {
    static Devices* devices = new Devices;
    return *devices;
}

VirtualWaveOut* FindLocked(HWAVEOUT handle) {
    for (VirtualWaveOut* device : TheDevices().open)
        if (reinterpret_cast<HWAVEOUT>(device) == handle) return device;
    return nullptr;
}

template <class Operation>
MMRESULT WithDevice(HWAVEOUT handle, Operation operation) {
    std::lock_guard<std::mutex> lock(TheDevices().mutex);
    VirtualWaveOut* device = FindLocked(handle);
    if (device == nullptr) return MMSYSERR_INVALHANDLE;
    return operation(*device);
}

template <class Operation>
MMRESULT WithHeader(HWAVEOUT handle, LPWAVEHDR header, UINT size, Operation operation) {
    if (header == nullptr || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    return WithDevice(handle, [&](VirtualWaveOut& device) { return operation(device, header); });
}

}  // namespace

#if defined(_WIN32)
namespace VireVirtualWaveOut {
#endif

MMRESULT waveOutOpen(LPHWAVEOUT phwo, UINT uDeviceID, LPCWAVEFORMATEX pwfx, DWORD_PTR dwCallback,
                     DWORD_PTR dwInstance, DWORD fdwOpen) {
    if (phwo == nullptr || pwfx == nullptr) return MMSYSERR_INVALPARAM;
    *phwo = nullptr;
    if (uDeviceID != WAVE_MAPPER && uDeviceID != 0) return MMSYSERR_BADDEVICEID;
    Client client;
    if (fdwOpen == CALLBACK_FUNCTION && dwCallback != 0) {
        client.callback = reinterpret_cast<WaveOutCallback>(dwCallback);
        client.instance = dwInstance;
    } else if (fdwOpen != CALLBACK_NULL || dwCallback != 0 || dwInstance != 0) {
        return MMSYSERR_INVALFLAG;
    }
    Devices& devices = TheDevices();
    uint32_t counterOrigin = 0;
    {
        std::lock_guard<std::mutex> lock(devices.mutex);
        if (devices.refuseOpen) return MMSYSERR_NODRIVER;
        counterOrigin = devices.counterOrigin;
    }
    if (!IsPlayableFormat(*pwfx)) return WAVERR_BADFORMAT;
    // Made (its thread started, which may wait for the process's memory map) before the registry
    // lock is taken again: every other device's calls take that lock, a player's position reads
    // on the host's main thread among them.
    auto* device = new VirtualWaveOut(*pwfx, counterOrigin, client);
    std::lock_guard<std::mutex> lock(devices.mutex);
    devices.open.push_back(device);
    {
        Capture& capture = TheCapture();
        std::lock_guard<std::mutex> captureLock(capture.mutex);
        capture.channels = pwfx->nChannels;
        capture.sampleRate = pwfx->nSamplesPerSec;
        capture.formatTag = pwfx->wFormatTag;
        capture.channelMask = ChannelMaskOf(*pwfx);
        capture.opens += 1;
    }
    *phwo = reinterpret_cast<HWAVEOUT>(device);
    device->Notify(WOM_OPEN);
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutClose(HWAVEOUT hwo) {
    VirtualWaveOut* closed = nullptr;
    {
        Devices& devices = TheDevices();
        std::lock_guard<std::mutex> lock(devices.mutex);
        VirtualWaveOut* device = FindLocked(hwo);
        if (device == nullptr) return MMSYSERR_INVALHANDLE;
        if (device->HasQueuedBuffers()) return WAVERR_STILLPLAYING;
        for (auto it = devices.open.begin(); it != devices.open.end(); ++it) {
            if (*it != device) continue;
            devices.open.erase(it);
            break;
        }
        closed = device;
    }
    closed->Notify(WOM_CLOSE);
    delete closed;  // joins the device thread, outside the registry lock
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
    return WithHeader(hwo, pwh, cbwh, [](VirtualWaveOut& device, WAVEHDR* header) { return device.Prepare(header); });
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
    return WithHeader(hwo, pwh, cbwh, [](VirtualWaveOut& device, WAVEHDR* header) { return device.Unprepare(header); });
}

// A write the failure switch fails is refused as a device that has gone away refuses it.
MMRESULT waveOutWrite(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
    return WithHeader(hwo, pwh, cbwh, [](VirtualWaveOut& device, WAVEHDR* header) -> MMRESULT {
        Devices& devices = TheDevices();
        devices.writesSinceSwitch += 1;
        if (devices.failWritesFrom != 0 && devices.writesSinceSwitch >= devices.failWritesFrom)
            return MMSYSERR_NODRIVER;
        return device.Write(header);
    });
}

MMRESULT waveOutPause(HWAVEOUT hwo) {
    return WithDevice(hwo, [](VirtualWaveOut& device) { return device.Pause(); });
}

MMRESULT waveOutRestart(HWAVEOUT hwo) {
    return WithDevice(hwo, [](VirtualWaveOut& device) { return device.Restart(); });
}

MMRESULT waveOutReset(HWAVEOUT hwo) {
    return WithDevice(hwo, [](VirtualWaveOut& device) { return device.Reset(); });
}

MMRESULT waveOutGetPosition(HWAVEOUT hwo, LPMMTIME pmmt, UINT cbmmt) {
    if (pmmt == nullptr || cbmmt < sizeof(MMTIME)) return MMSYSERR_INVALPARAM;
    return WithDevice(hwo, [pmmt](VirtualWaveOut& device) { return device.GetPosition(pmmt); });
}

#if defined(_WIN32)
}  // namespace VireVirtualWaveOut
#endif

namespace VireRuntime {

WaveOutCaptureData WaveOutCapture() {
    Capture& capture = TheCapture();
    std::lock_guard<std::mutex> lock(capture.mutex);
    WaveOutCaptureData data;
    data.channels = capture.channels;
    data.sampleRate = capture.sampleRate;
    data.formatTag = capture.formatTag;
    data.channelMask = capture.channelMask;
    data.samples = capture.played.values;
    data.droppedSamples = capture.played.dropped;
    data.opens = capture.opens;
    return data;
}

void WaveOutClearCapture() {
    Capture& capture = TheCapture();
    std::lock_guard<std::mutex> lock(capture.mutex);
    capture.played.Clear();
    capture.opens = 0;
}

void WaveOutRefuseOpen(bool on) {
    std::lock_guard<std::mutex> lock(TheDevices().mutex);
    TheDevices().refuseOpen = on;
}

void WaveOutFailWrites(uint32_t from) {
    std::lock_guard<std::mutex> lock(TheDevices().mutex);
    TheDevices().failWritesFrom = from;
    TheDevices().writesSinceSwitch = 0;
}

void WaveOutStall(bool on) {
    std::lock_guard<std::mutex> lock(TheDevices().mutex);
    g_stalled.store(on);
    if (!on)
        for (VirtualWaveOut* device : TheDevices().open) device->Wake();
}

void WaveOutSetCounterOrigin(uint32_t samples) {
    std::lock_guard<std::mutex> lock(TheDevices().mutex);
    TheDevices().counterOrigin = samples;
}

WaveOutDeviceState WaveOutState() {
    Devices& devices = TheDevices();
    std::lock_guard<std::mutex> lock(devices.mutex);
    WaveOutDeviceState state;
    if (!devices.open.empty()) state = devices.open.back()->State();
    state.openDevices = static_cast<uint32_t>(devices.open.size());
    return state;
}

}  // namespace VireRuntime
