// The runtime's virtual waveOut device: it plays written buffers in order at their sample rate
// on the runtime clock, marks them done, counts played samples, honours pause, restart and
// reset, can refuse to open, and captures what it played.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "AudioSinkTestSupport.h"
#include "TestSupport.h"
#include "VireDeviceControl.h"
#include "VireWaveOut.h"

namespace {

using AudioSinkTest::StaysFalse;
using AudioSinkTest::WaitUntil;

// Builds a consistent 16-bit PCM format: Format(2, 44100) gives a block align of 4 and 176400
// bytes per second. The refusal test starts from this and spoils fields afterwards, so the sizes
// here have to agree with each other.
WAVEFORMATEX Format(uint16_t channels, uint32_t rate) {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.nBlockAlign = static_cast<WORD>(channels * 2);
    format.nAvgBytesPerSec = rate * channels * 2;
    format.wBitsPerSample = 16;
    return format;
}

// One open device on the manual clock, with buffers of counting samples.
class WaveOutDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The capture is reached without a device handle, so it is shared between tests; samples
        // left by an earlier one would upset the comparisons with what this test plays.
        VireRuntime::WaveOutClearCapture();
        WAVEFORMATEX format = Format(2, 44100);
        ASSERT_EQ(waveOutOpen(&m_device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
        ASSERT_NE(m_device, nullptr);
    }
    void TearDown() override {
        // Reset comes first because it gives back every queued buffer. With one still queued, both
        // the unprepare and the close below would return WAVERR_STILLPLAYING.
        waveOutReset(m_device);
        // Goes over all four headers, whether or not the test wrote them, so the result is not
        // checked.
        for (WAVEHDR& header : m_headers) waveOutUnprepareHeader(m_device, &header, sizeof(WAVEHDR));
        EXPECT_EQ(waveOutClose(m_device), MMSYSERR_NOERROR);
        VireRuntime::WaveOutClearCapture();
    }

    // Buffer i holds `samples` stereo samples counting up from i × 10000.
    WAVEHDR& Write(int i, uint32_t samples) {
        // The header keeps a raw pointer into this vector, and resizing may move the storage, so
        // an index must not be written again while its buffer is queued.
        m_data[i].resize(samples * 2);
        // The values show both order and origin in the capture: with 4410 stereo samples, buffer 0
        // holds 0 to 8819 and buffer 1 holds 10000 to 18819. Buffer 3 starts at 30000, so it
        // passes the int16_t limit after 2768 values, or 1384 stereo samples.
        for (uint32_t k = 0; k < samples * 2; ++k) m_data[i][k] = static_cast<int16_t>(i * 10000 + static_cast<int>(k));
        WAVEHDR& header = m_headers[i];
        std::memset(&header, 0, sizeof(header));
        header.lpData = reinterpret_cast<LPSTR>(m_data[i].data());
        // Two channels of two bytes make 4 bytes per stereo sample, so 4410 samples are 17640
        // bytes.
        header.dwBufferLength = samples * 4;
        EXPECT_EQ(waveOutPrepareHeader(m_device, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutWrite(m_device, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        return header;
    }

    // Position in samples per channel: a stereo pair counts once, while the capture holds two
    // values for it.
    DWORD Played() {
        MMTIME time{};
        time.wType = TIME_SAMPLES;
        EXPECT_EQ(waveOutGetPosition(m_device, &time, sizeof(time)), MMSYSERR_NOERROR);
        // waveOutGetPosition may answer in another unit and change wType to say so; the union
        // member read below is valid only for TIME_SAMPLES.
        EXPECT_EQ(time.wType, TIME_SAMPLES);
        return time.u.sample;
    }

    static bool IsDone(const WAVEHDR& header) { return (VireWaveHeaderFlags(header) & WHDR_DONE) != 0; }

    // A member, so it exists before SetUp opens the device and outlives the close in TearDown.
    TestSupport::ManualClock m_clock;
    HWAVEOUT m_device = nullptr;
    WAVEHDR m_headers[4] = {};
    std::vector<int16_t> m_data[4];
};

TEST_F(WaveOutDeviceTest, PlaysBuffersInOrderAtTheirSampleRateAndMarksThemDone) {
    WAVEHDR& first = Write(0, 4410);   // 100 ms
    WAVEHDR& second = Write(1, 4410);
    EXPECT_EQ(Played(), 0u);
    m_clock.AdvanceMs(50);
    // 50 ms at 44100 Hz is 2205 samples, half of the first buffer.
    EXPECT_EQ(Played(), 2205u);
    EXPECT_FALSE(IsDone(first));
    m_clock.AdvanceMs(50);
    // The position follows the clock at once, but the flag is set by another thread, so the test
    // has to wait for it.
    EXPECT_TRUE(WaitUntil([&] { return IsDone(first); })) << "the device thread marks a buffer done without a call";
    EXPECT_FALSE(IsDone(second));
    // Far more than the 100 ms the second buffer needs, so the count below also shows that idle
    // time adds nothing.
    m_clock.AdvanceMs(1000);
    EXPECT_TRUE(WaitUntil([&] { return IsDone(second); }));
    EXPECT_EQ(Played(), 8820u) << "the count stops when the device runs dry";
    EXPECT_EQ(VireRuntime::WaveOutState().queuedBuffers, 0u);

    VireRuntime::WaveOutCaptureData capture = VireRuntime::WaveOutCapture();
    EXPECT_EQ(capture.channels, 2u);
    EXPECT_EQ(capture.sampleRate, 44100u);
    std::vector<int16_t> expected = m_data[0];
    expected.insert(expected.end(), m_data[1].begin(), m_data[1].end());
    EXPECT_EQ(capture.samples, expected);
}

TEST_F(WaveOutDeviceTest, ABufferWrittenAfterTheDeviceRanDryStartsWhenWritten) {
    Write(0, 441);
    // The 441 samples last 10 ms, which leaves the device idle for 490 ms.
    m_clock.AdvanceMs(500);
    EXPECT_EQ(Played(), 441u);
    Write(1, 4410);
    // Idle time is not charged to the new buffer. Were it timed from the end of the first one, its
    // 100 ms would already be over and the count would be 4851.
    EXPECT_EQ(Played(), 441u);
    m_clock.AdvanceMs(10);
    EXPECT_EQ(Played(), 441u + 441u);
}

TEST_F(WaveOutDeviceTest, PauseHoldsThePositionAndRestartContinues) {
    WAVEHDR& header = Write(0, 4410);
    m_clock.AdvanceMs(20);
    EXPECT_EQ(waveOutPause(m_device), MMSYSERR_NOERROR);
    EXPECT_TRUE(VireRuntime::WaveOutState().paused);
    // Longer than the 80 ms left in the buffer, so a device that ignored the pause would have
    // finished it.
    m_clock.AdvanceMs(500);
    EXPECT_EQ(Played(), 882u);
    // Watches for a while, since a single look could come before the device thread had acted.
    EXPECT_TRUE(StaysFalse([&] { return IsDone(header); }));
    EXPECT_EQ(waveOutRestart(m_device), MMSYSERR_NOERROR);
    EXPECT_FALSE(VireRuntime::WaveOutState().paused);
    m_clock.AdvanceMs(20);
    // 882 samples from before the pause and 882 from the 20 ms after it.
    EXPECT_EQ(Played(), 1764u);
    EXPECT_EQ(VireRuntime::WaveOutCapture().samples.size(), 1764u * 2);
}

TEST_F(WaveOutDeviceTest, AQueuedBufferCannotBeUnpreparedAndResetGivesEveryBufferBack) {
    WAVEHDR& first = Write(0, 4410);
    WAVEHDR& second = Write(1, 4410);
    // While a buffer is queued, unpreparing it, writing it again and closing the device are all
    // refused, and the refused close leaves the device usable for the steps below.
    EXPECT_EQ(waveOutUnprepareHeader(m_device, &first, sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutWrite(m_device, &first, sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutClose(m_device), WAVERR_STILLPLAYING);
    m_clock.AdvanceMs(10);
    EXPECT_EQ(waveOutReset(m_device), MMSYSERR_NOERROR);
    // Checked without waiting: reset has to mark the buffers done before it returns.
    EXPECT_TRUE(IsDone(first));
    EXPECT_TRUE(IsDone(second));
    EXPECT_EQ(Played(), 0u) << "reset starts the count again";
    EXPECT_EQ(waveOutUnprepareHeader(m_device, &first, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_FALSE(VireWaveHeaderFlags(first) & WHDR_PREPARED);
    // Of the 8820 samples queued, only the 10 ms before the reset were played.
    EXPECT_EQ(VireRuntime::WaveOutCapture().samples.size(), 441u * 2) << "only what was heard is captured";
}

TEST_F(WaveOutDeviceTest, AnUnpreparedHeaderIsNotWritten) {
    WAVEHDR header{};
    int16_t samples[4] = {};
    header.lpData = reinterpret_cast<LPSTR>(samples);
    header.dwBufferLength = sizeof(samples);
    // Data and length are valid, so the missing prepare is the only reason to refuse.
    EXPECT_EQ(waveOutWrite(m_device, &header, sizeof(WAVEHDR)), WAVERR_UNPREPARED);
    EXPECT_EQ(waveOutWrite(m_device, nullptr, sizeof(WAVEHDR)), MMSYSERR_INVALPARAM);
}

TEST_F(WaveOutDeviceTest, TimeSampleCounterWrapsAt32Bits) {
    // Sets the count to start 100 below the wrap. The device takes the origin when it opens, so
    // this must precede waveOutOpen, and putting it back to 0 afterwards does not disturb the open
    // device.
    VireRuntime::WaveOutSetCounterOrigin(0xFFFFFFFFu - 99);
    WAVEFORMATEX format = Format(1, 8000);
    HWAVEOUT device = nullptr;
    ASSERT_EQ(waveOutOpen(&device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    VireRuntime::WaveOutSetCounterOrigin(0);
    std::vector<int16_t> data(800);
    WAVEHDR header{};
    header.lpData = reinterpret_cast<LPSTR>(data.data());
    // 800 mono samples of two bytes, which last 100 ms at 8000 Hz.
    header.dwBufferLength = 1600;
    ASSERT_EQ(waveOutPrepareHeader(device, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(device, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    m_clock.AdvanceMs(100);
    MMTIME time{};
    time.wType = TIME_SAMPLES;
    ASSERT_EQ(waveOutGetPosition(device, &time, sizeof(time)), MMSYSERR_NOERROR);
    EXPECT_EQ(time.u.sample, 700u);  // 0xFFFFFF9C + 800, modulo 2^32
    // TearDown knows only m_device, so this second device has to be emptied and closed here, while
    // its local header and data still exist.
    waveOutReset(device);
    waveOutUnprepareHeader(device, &header, sizeof(WAVEHDR));
    EXPECT_EQ(waveOutClose(device), MMSYSERR_NOERROR);
}

// What a device opened with CALLBACK_FUNCTION tells its client, in order, with its instance:
// WOM_OPEN, WOM_DONE for each buffer as the clock passes its end (from the device's own thread:
// nobody calls the device meanwhile) and at a reset, WOM_CLOSE.
class DeviceMessages {
public:
    // Static because waveOut takes a plain function pointer; the object comes back through the
    // instance value given at open. The header value is the buffer's address for WOM_DONE and 0
    // for open and close.
    static void CALLBACK Record(HWAVEOUT /*device*/, UINT message, DWORD_PTR instance, DWORD_PTR header,
                                DWORD_PTR /*unused*/) {
        auto* self = reinterpret_cast<DeviceMessages*>(instance);
        // The device thread can add a message while the test thread is reading the list.
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_messages.emplace_back(message, header);
    }
    // Returns a copy made under the lock, so callers can compare it while messages still arrive.
    std::vector<std::pair<UINT, DWORD_PTR>> Get() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<UINT, DWORD_PTR>> m_messages;
};

TEST(WaveOutDevice, ACallbackDeviceReportsOpenEachBufferGivenBackAndClose) {
    TestSupport::ManualClock clock;
    DeviceMessages messages;
    WAVEFORMATEX format = Format(1, 8000);
    HWAVEOUT device = nullptr;
    ASSERT_EQ(waveOutOpen(&device, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(&DeviceMessages::Record),
                          reinterpret_cast<DWORD_PTR>(&messages), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    std::vector<int16_t> data(800);
    WAVEHDR headers[2] = {};
    for (WAVEHDR& header : headers) {
        // Both headers may share one data block, as this test looks at messages and not at
        // samples.
        header.lpData = reinterpret_cast<LPSTR>(data.data());
        header.dwBufferLength = 800;  // 400 samples: 50 ms
        ASSERT_EQ(waveOutPrepareHeader(device, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(device, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    using Messages = std::vector<std::pair<UINT, DWORD_PTR>>;
    const auto first = reinterpret_cast<DWORD_PTR>(&headers[0]);
    const auto second = reinterpret_cast<DWORD_PTR>(&headers[1]);
    EXPECT_EQ(messages.Get(), (Messages{{WOM_OPEN, 0}}));
    // Past the end of the first buffer at 50 ms but short of the second at 100 ms, so exactly one
    // WOM_DONE is due.
    clock.AdvanceMs(60);
    EXPECT_TRUE(WaitUntil([&] { return messages.Get().size() == 2; }, 20000)) << "the device thread gives it back";
    EXPECT_TRUE(VireWaveHeaderFlags(headers[0]) & WHDR_DONE) << "done before the client hears of it";
    // Gives back the second buffer 10 ms into its playing, which produces the second WOM_DONE.
    EXPECT_EQ(waveOutReset(device), MMSYSERR_NOERROR);
    for (WAVEHDR& header : headers) waveOutUnprepareHeader(device, &header, sizeof(WAVEHDR));
    EXPECT_EQ(waveOutClose(device), MMSYSERR_NOERROR);
    // Comparing the whole list also catches a repeated message, such as a second WOM_DONE for the
    // first buffer at the reset.
    EXPECT_EQ(messages.Get(), (Messages{{WOM_OPEN, 0}, {WOM_DONE, first}, {WOM_DONE, second}, {WOM_CLOSE, 0}}));
}

TEST(WaveOutDevice, OpenRefusesWhatItCannotPlayAndWhenToldTo) {
    struct Case {
        const char* what;
        WAVEFORMATEX format;
        UINT device;
        MMRESULT expected;
    };
    WAVEFORMATEX zeroRate = Format(2, 44100);
    zeroRate.nSamplesPerSec = 0;
    zeroRate.nAvgBytesPerSec = 0;
    WAVEFORMATEX eightBit = Format(2, 44100);
    eightBit.wBitsPerSample = 8;
    WAVEFORMATEX noChannels = Format(0, 44100);
    WAVEFORMATEX badAlign = Format(2, 44100);
    // Two 16-bit channels need 4 bytes per block.
    badAlign.nBlockAlign = 2;
    const Case cases[] = {
        {"sample rate 0", zeroRate, WAVE_MAPPER, WAVERR_BADFORMAT},
        {"8-bit", eightBit, WAVE_MAPPER, WAVERR_BADFORMAT},
        {"no channels", noChannels, WAVE_MAPPER, WAVERR_BADFORMAT},
        {"block align", badAlign, WAVE_MAPPER, WAVERR_BADFORMAT},
        {"device 7", Format(2, 44100), 7, MMSYSERR_BADDEVICEID},
    };
    for (const Case& c : cases) {
        // Starts as a non-null value, so the null check below proves that a failed open clears the
        // handle.
        HWAVEOUT device = reinterpret_cast<HWAVEOUT>(1);
        EXPECT_EQ(waveOutOpen(&device, c.device, &c.format, 0, 0, CALLBACK_NULL), c.expected) << c.what;
        EXPECT_EQ(device, nullptr) << c.what;
    }
    // The same format is refused now and accepted once this is switched off, so the switch alone
    // decides. It acts on the runtime as a whole and must be off again before other tests open
    // devices.
    VireRuntime::WaveOutRefuseOpen(true);
    HWAVEOUT device = nullptr;
    WAVEFORMATEX format = Format(2, 44100);
    EXPECT_EQ(waveOutOpen(&device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NODRIVER);
    VireRuntime::WaveOutRefuseOpen(false);
    ASSERT_EQ(waveOutOpen(&device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    // Exactly one: the refused opens above left no device counted.
    EXPECT_EQ(VireRuntime::WaveOutState().openDevices, 1u);
    EXPECT_EQ(waveOutClose(device), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(device), MMSYSERR_INVALHANDLE) << "a closed handle is refused";
    EXPECT_EQ(VireRuntime::WaveOutState().openDevices, 0u);
}

}  // namespace
