// The waveOut audio output interface. On Windows it is the system's own (winmm); elsewhere the
// runtime library provides the same functions, types, flags and return codes, backed by a
// virtual device that plays on the runtime clock (see VireDeviceControl.h for its test face).
#pragma once

#include <cstdint>

#if defined(_WIN32)

#include <windows.h>
#include <mmsystem.h>
#include <mmreg.h>
#include <ks.h>
#include <ksmedia.h>

#else

#include "VireApi.h"

typedef uint32_t UINT;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uintptr_t DWORD_PTR;
typedef UINT MMRESULT;
typedef char* LPSTR;

struct HWAVEOUT__;
typedef HWAVEOUT__* HWAVEOUT;
typedef HWAVEOUT* LPHWAVEOUT;

struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};
typedef const WAVEFORMATEX* LPCWAVEFORMATEX;

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

// A format of more than two channels: the speakers they go to (SPEAKER_ bits; the samples of a
// frame in the order of the bits) and the sample format.
struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;  // wFormatTag WAVE_FORMAT_EXTENSIBLE, cbSize at least the size of the rest
    union {
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    DWORD dwChannelMask;
    GUID SubFormat;
};

struct WAVEHDR {
    LPSTR lpData;
    DWORD dwBufferLength;
    DWORD dwBytesRecorded;
    DWORD_PTR dwUser;
    DWORD dwFlags;  // the device changes it while the buffer is queued: read with VireWaveHeaderFlags
    DWORD dwLoops;
    WAVEHDR* lpNext;
    DWORD_PTR reserved;
};
typedef WAVEHDR* LPWAVEHDR;

struct MMTIME {
    UINT wType;
    union {
        DWORD ms;
        DWORD sample;
        DWORD cb;
        DWORD ticks;
    } u;
};
typedef MMTIME* LPMMTIME;

constexpr WORD WAVE_FORMAT_PCM = 1;
constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
// Integer PCM as the SubFormat of WAVE_FORMAT_EXTENSIBLE.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Speaker positions of dwChannelMask.
constexpr DWORD SPEAKER_FRONT_LEFT = 0x1;
constexpr DWORD SPEAKER_FRONT_RIGHT = 0x2;
constexpr DWORD SPEAKER_FRONT_CENTER = 0x4;
constexpr DWORD SPEAKER_LOW_FREQUENCY = 0x8;
constexpr DWORD SPEAKER_BACK_LEFT = 0x10;
constexpr DWORD SPEAKER_BACK_RIGHT = 0x20;
constexpr DWORD SPEAKER_BACK_CENTER = 0x100;
constexpr DWORD SPEAKER_SIDE_LEFT = 0x200;
constexpr DWORD SPEAKER_SIDE_RIGHT = 0x400;
constexpr UINT WAVE_MAPPER = 0xFFFFFFFFu;
// waveOutOpen's fdwOpen: no callback, or dwCallback is a function that the device calls with
// dwInstance and the messages below.
constexpr DWORD CALLBACK_NULL = 0x00000000u;
constexpr DWORD CALLBACK_FUNCTION = 0x00030000u;
// The calling convention of device callbacks (the system's on Windows; none elsewhere).
#ifndef CALLBACK
#define CALLBACK
#endif

// Device callback messages; WOM_DONE's first parameter is the LPWAVEHDR given back.
constexpr UINT WOM_OPEN = 0x3BB;
constexpr UINT WOM_CLOSE = 0x3BC;
constexpr UINT WOM_DONE = 0x3BD;

// WAVEHDR flags.
constexpr DWORD WHDR_DONE = 0x00000001u;      // the device has finished with the buffer
constexpr DWORD WHDR_PREPARED = 0x00000002u;  // waveOutPrepareHeader has been called
constexpr DWORD WHDR_BEGINLOOP = 0x00000004u;
constexpr DWORD WHDR_ENDLOOP = 0x00000008u;
constexpr DWORD WHDR_INQUEUE = 0x00000010u;   // written and not yet played

// MMTIME types.
constexpr UINT TIME_MS = 0x0001u;
constexpr UINT TIME_SAMPLES = 0x0002u;
constexpr UINT TIME_BYTES = 0x0004u;

// Return codes.
constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;
constexpr MMRESULT MMSYSERR_NOMEM = 7;
constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT WAVERR_BADFORMAT = 32;
constexpr MMRESULT WAVERR_STILLPLAYING = 33;
constexpr MMRESULT WAVERR_UNPREPARED = 34;

VIRE_API MMRESULT waveOutOpen(LPHWAVEOUT phwo, UINT uDeviceID, LPCWAVEFORMATEX pwfx, DWORD_PTR dwCallback,
                              DWORD_PTR dwInstance, DWORD fdwOpen);
VIRE_API MMRESULT waveOutClose(HWAVEOUT hwo);
VIRE_API MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh);
VIRE_API MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh);
VIRE_API MMRESULT waveOutWrite(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh);
VIRE_API MMRESULT waveOutPause(HWAVEOUT hwo);
VIRE_API MMRESULT waveOutRestart(HWAVEOUT hwo);
VIRE_API MMRESULT waveOutReset(HWAVEOUT hwo);
VIRE_API MMRESULT waveOutGetPosition(HWAVEOUT hwo, LPMMTIME pmmt, UINT cbmmt);

#endif

// The flags of a header the device may be changing at this moment (it marks buffers done on a
// thread of its own).
inline DWORD VireWaveHeaderFlags(const WAVEHDR& header) {
#if defined(_WIN32)
    return *static_cast<const volatile DWORD*>(&header.dwFlags);
#else
    return __atomic_load_n(&header.dwFlags, __ATOMIC_ACQUIRE);
#endif
}
