#include "StereoResampler.h"

#include <speex/speex_resampler.h>

namespace {

// The library's "desktop" quality: transparent for playback at a small cost per frame.
constexpr int kQuality = SPEEX_RESAMPLER_QUALITY_DESKTOP;
constexpr uint32_t kSilenceFrames = 256;
const float kSilence[2 * kSilenceFrames] = {};

}  // namespace

StereoResampler::~StereoResampler() { Destroy(); }

void StereoResampler::Destroy() {
    if (m_state != nullptr) speex_resampler_destroy(m_state);
    m_state = nullptr;
}

void StereoResampler::Begin(uint32_t inputRate) {
    m_framesIn = 0;
    m_framesOut = 0;
    m_flushLeft = 0;
    m_inputRate = inputRate;
    // A new state every time: the library's reset leaves part of a stereo filter's memory, so
    // the old stream would ring on into the new one.
    Destroy();
    if (inputRate == 0 || inputRate == kOutputRate) return;
    int error = 0;
    m_state = speex_resampler_init(2, inputRate, kOutputRate, kQuality, &error);
    if (m_state == nullptr) return;
    // The filter's delay would otherwise put silence before the first sample.
    speex_resampler_skip_zeros(m_state);
    m_flushLeft = static_cast<uint32_t>(speex_resampler_get_input_latency(m_state));
}

void StereoResampler::Process(const float* input, uint32_t& inputFrames, float* output, uint32_t& outputFrames) {
    speex_resampler_process_interleaved_float(m_state, input, &inputFrames, output, &outputFrames);
    m_framesIn += inputFrames;
    m_framesOut += outputFrames;
}

uint64_t StereoResampler::ExpectedOutputFrames() const {
    return (m_framesIn / m_inputRate) * kOutputRate + ((m_framesIn % m_inputRate) * kOutputRate + m_inputRate - 1) / m_inputRate;
}

bool StereoResampler::Flush(float* output, uint32_t& outputFrames) {
    const uint64_t expected = ExpectedOutputFrames();
    uint64_t missing = expected > m_framesOut ? expected - m_framesOut : 0;
    if (missing < outputFrames) outputFrames = static_cast<uint32_t>(missing);
    if (m_flushLeft == 0 || outputFrames == 0) {
        outputFrames = 0;
        return false;
    }
    uint32_t silence = m_flushLeft < kSilenceFrames ? m_flushLeft : kSilenceFrames;
    speex_resampler_process_interleaved_float(m_state, kSilence, &silence, output, &outputFrames);
    m_flushLeft -= silence;
    m_framesOut += outputFrames;
    return outputFrames > 0 || silence > 0;  // stops once nothing moves
}
