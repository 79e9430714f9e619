// The speaker layouts of Vorbis and Opus streams of 1 to 8 channels (both use one channel order
// per count: mono; L R; L C R; FL FR RL RR; FL C FR RL RR; 5.1 as FL C FR RL RR LFE; 6.1 as
// FL C FR SL SR RC LFE; 7.1 as FL C FR SL SR RL RR LFE), and what the sinks make of them: the
// speaker mask and sample order of a waveOut device, and the stereo of the host engine.
// Counts beyond 8 have no layout.
#pragma once

#include <cstdint>

namespace ChannelLayout {

constexpr uint32_t kMaxChannels = 8;

// The WAVE_FORMAT_EXTENSIBLE channel mask of the count's layout; 0 for a count without one.
uint32_t WaveChannelMask(uint32_t channels);

// Reorders `frames` interleaved frames in place from the codec's channel order to the WAVE
// order (that of the mask's bits: L R C LFE, back, then side). A count without a layout stays.
void ReorderToWave(int16_t* samples, uint32_t channels, uint32_t frames);

// Interleaved stereo float (full scale 1.0) with the volume from `frames` interleaved frames of
// 16-bit samples: mono on both sides, stereo as it is, 3 to 8 channels downmixed with the
// ITU-R BS.775 coefficients (centre and surrounds at -3 dB, a back centre at -3 dB on top, LFE
// left out) and scaled so that full scale on every channel does not clip; of more channels the
// first two. The same input gives the same bits on every run.
void MixToStereo(const int16_t* samples, uint32_t channels, uint32_t frames, float volume, float* stereo);

}  // namespace ChannelLayout
