// BgraConverter: the conversion stage's BGRA conversion (ConvertToBgra.h), which splits a large
// picture across two threads: the caller and a helper thread of its own take bands of rows in
// turn until none is left, so that the caller does more of the picture when the helper wakes
// late. Each band is written by exactly one of them and the average colour comes from the sum of
// both threads' byte sums, so the result is byte for byte that of ConvertToBgraWith. Smaller
// pictures, where handing over costs more than it saves, and every picture when the helper
// cannot start, are converted on the caller's thread alone.
//
// Threads: Convert is called from one thread at a time (the conversion stage's); the helper
// starts with the first picture that is split and ends with the converter.
#pragma once

#include <atomic>
#include <cstdint>

#include "ConvertToBgra.h"
#include "Metadata.h"
#include "NoxThread.h"
#include "Semaphore.h"

class BgraConverter {
public:
    // Pictures of at least this many pixels are split (bench/README.md: from 1280×720 two
    // threads convert a cold picture faster than one).
    static constexpr uint64_t kSplitFromPixels = uint64_t{1280} * 720;

    explicit BgraConverter(BgraKernel kernel = BestBgraKernel(), uint64_t splitFromPixels = kSplitFromPixels);
    ~BgraConverter();
    BgraConverter(const BgraConverter&) = delete;
    BgraConverter& operator=(const BgraConverter&) = delete;

    // Fills out.pixels and out.averageColour as ConvertToBgraWith(kernel, in, out) does.
    void Convert(const YuvFrame& in, VideoFrame& out);

private:
    // Rows per band: even, so that both rows of a 4:2:0 chroma row stay on one thread.
    static constexpr uint32_t kBandRows = 64;

    bool HelperReady();
    void HelperThread();
    void ConvertBands(const YuvFrame& in, VideoFrame& out, BgraSums& sums);

    const BgraKernel m_kernel;
    const uint64_t m_splitFromPixels;
    NoxThread m_helper;
    bool m_helperTried = false;  // Convert's thread only
    // One picture at a time: Convert hands it over and waits until the helper is done with it
    // before it returns, so neither semaphore ever holds more than one signal.
    Semaphore m_work;  // a picture to convert, or a null picture: end
    Semaphore m_done;
    std::atomic<const YuvFrame*> m_in{nullptr};
    std::atomic<VideoFrame*> m_out{nullptr};
    std::atomic<uint32_t> m_nextBand{0};  // the first band no thread has taken yet
    std::atomic<uint64_t> m_sums[4]{};  // the helper's rows: blue, green, red, alpha
};
