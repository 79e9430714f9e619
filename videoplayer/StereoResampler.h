// Converts interleaved stereo float audio of any rate to the host engine's 48,000 frames per
// second (libspeexdsp's resampler). Keeps the count of frames in and out, so that a stream's end
// can be flushed to exactly the length the input has at the output rate.
// Used by one thread at a time (the sink's worker, or the thread that starts it).
#pragma once

#include <cstdint>

struct SpeexResamplerState_;

class StereoResampler {
public:
    static constexpr uint32_t kOutputRate = 48000;

    StereoResampler() = default;
    ~StereoResampler();
    StereoResampler(const StereoResampler&) = delete;
    StereoResampler& operator=(const StereoResampler&) = delete;

    // Prepares for a new stream at `inputRate`, with nothing in flight. Audio at the output rate
    // (or of rate 0, which has no length) passes unchanged; so does everything when the
    // resampler cannot be set up.
    void Begin(uint32_t inputRate);
    bool IsConverting() const { return m_state != nullptr; }

    // Converts from `input` (frames) into `output` (room for `outputFrames` frames): on return
    // `inputFrames` holds the frames consumed and `outputFrames` the frames written.
    void Process(const float* input, uint32_t& inputFrames, float* output, uint32_t& outputFrames);
    // The end of the stream: writes what is still in flight, at most `outputFrames`, and no more
    // than makes the output as long as the input at the output rate. Returns false once nothing
    // more comes; `outputFrames` may be 0 on a true return.
    bool Flush(float* output, uint32_t& outputFrames);

private:
    void Destroy();
    uint64_t ExpectedOutputFrames() const;

    SpeexResamplerState_* m_state = nullptr;
    uint32_t m_inputRate = 0;
    uint64_t m_framesIn = 0;
    uint64_t m_framesOut = 0;
    uint32_t m_flushLeft = 0;  // frames of silence still to feed to push the end out
};
