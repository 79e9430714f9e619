// PcmGatherer: the decoded samples of packets that follow each other, gathered as interleaved
// float until they go out together as one PcmFrame, and the media time of the first of them.
// An audio decoder decodes a packet straight behind what is gathered (GetFree, then Add) or adds
// the channel arrays a codec hands out (AddPlanes); AudioDecoderBase converts the whole and
// pushes it, and forgets it at a seek.
//
// Threads: set up before the decode thread starts; from then on the decode thread's alone.
#pragma once

#include <cstdint>

class PcmGatherer {
public:
    explicit PcmGatherer(const char* tag) : m_tag(tag) {}
    ~PcmGatherer();
    PcmGatherer(const PcmGatherer&) = delete;
    PcmGatherer& operator=(const PcmGatherer&) = delete;

    // Room for `capacity` samples of `channels` channels, from the tracked allocator under the
    // tag; false when that is refused (or asked once more).
    bool Reserve(uint32_t channels, uint32_t capacity);

    uint32_t GetChannels() const { return m_channels; }
    uint32_t GetCount() const { return m_count; }  // samples per channel
    uint32_t GetRoom() const { return m_capacity - m_count; }
    uint64_t GetFirstTime() const { return m_firstTime; }  // of the first sample gathered
    const float* GetSamples() const { return m_pcm; }
    // Where the next samples go, interleaved: room for GetRoom() of them.
    float* GetFree() { return m_pcm + uint64_t{m_count} * m_channels; }

    // The first `samples` (at most GetRoom()) written at GetFree() join those gathered; `time` is
    // the first one's.
    void Add(uint32_t samples, uint64_t time);
    // Interleaves the first `samples` (at most GetRoom()) of each channel's array behind those
    // gathered; `time` is the first one's.
    void AddPlanes(const float* const* planes, uint32_t samples, uint64_t time);
    void Clear() { m_count = 0; }
    // Samples per channel ever added, whatever went out or was cleared since: whether a packet
    // yielded any.
    uint64_t GetAddedTotal() const { return m_addedTotal; }

private:
    const char* m_tag;
    float* m_pcm = nullptr;
    uint32_t m_channels = 0;
    uint32_t m_capacity = 0;
    uint32_t m_count = 0;
    uint64_t m_firstTime = 0;
    uint64_t m_addedTotal = 0;
};
