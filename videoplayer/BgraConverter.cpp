/*
 * Converts a picture on the calling thread, or shares it with a helper through an atomic band
 * counter. Convert publishes the picture, signals, and takes bands itself. It then waits for the
 * helper's byte sums before storing the average colour.
 */
#include "BgraConverter.h"

#include "VireDiagnostics.h"

BgraConverter::BgraConverter(BgraKernel kernel, uint64_t splitFromPixels)
    : m_kernel(kernel), m_splitFromPixels(splitFromPixels) {}

BgraConverter::~BgraConverter() {
    if (!m_helper.IsJoinable()) return;
    m_in.store(nullptr);
    m_work.Signal();
    m_helper.Join();
}

void BgraConverter::Convert(const YuvFrame& in, VideoFrame& out) {
    BgraSums sums;
    if (in.height <= kBandRows || uint64_t{in.width} * in.height < m_splitFromPixels || !HelperReady()) {
        ConvertRowsToBgra(m_kernel, in, out, 0, in.height, sums);
    } else {
        // Counter and pointers are set before the signal, because the woken helper reads them.
        m_nextBand.store(0);
        m_out.store(&out);
        m_in.store(&in);
        m_work.Signal();
        ConvertBands(in, out, sums);
        // Needed even when the caller took every band: a late helper still uses both pictures.
        m_done.Wait();
        sums.b += m_sums[0].load();
        sums.g += m_sums[1].load();
        sums.r += m_sums[2].load();
        sums.a += m_sums[3].load();
    }
    StoreAverageColour(sums, uint64_t{in.width} * in.height, out.averageColour);
}

void BgraConverter::ConvertBands(const YuvFrame& in, VideoFrame& out, BgraSums& sums) {
    // With 1080 rows, band 16 spans 1024 to 1088, which ConvertRowsToBgra cuts to 1080; band 17
    // ends the loop.
    for (uint32_t band = m_nextBand.fetch_add(1); uint64_t{band} * kBandRows < in.height;
         band = m_nextBand.fetch_add(1))
        ConvertRowsToBgra(m_kernel, in, out, band * kBandRows, band * kBandRows + kBandRows, sums);
}

bool BgraConverter::HelperReady() {
    if (!m_helperTried) {
        // A failed start is not retried.
        m_helperTried = true;
        m_helper.Start(&BgraConverter::HelperThread, this, NoxThreadPriority::BelowNormal);
    }
    return m_helper.IsJoinable();
}

void BgraConverter::HelperThread() {
    tmTaskletZone zone(2, "BgraConverter::HelperThread");
    for (;;) {
        m_work.Wait();
        const YuvFrame* in = m_in.exchange(nullptr);
        if (in == nullptr) return;
        BgraSums sums;
        ConvertBands(*in, *m_out.load(), sums);
        // Stored before the signal, so Convert reads finished sums.
        m_sums[0].store(sums.b);
        m_sums[1].store(sums.g);
        m_sums[2].store(sums.r);
        m_sums[3].store(sums.a);
        m_done.Signal();
    }
}
