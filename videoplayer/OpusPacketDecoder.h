// OpusPacketDecoder: libopus behind the Opus track's identification header. It reads and checks
// the header (OpusHead, from the track's CodecPrivate), sets a multistream decoder up for it (so
// mapping families 0 and 1 take one path) and decodes packets to interleaved float at 48,000
// samples per second with the header's output gain applied. A packet that fails to decode is
// replaced by packet-loss concealment of the same length.
//
// Used by one thread at a time: set up on the main thread, then the decode thread's alone.
#pragma once

#include <cstdint>

struct OpusMSDecoder;

class OpusPacketDecoder {
public:
    static constexpr uint32_t kRate = 48000;
    static constexpr uint32_t kMaxChannels = 8;           // mapping family 1
    static constexpr uint32_t kMaxPacketSamples = 5760;   // 120 ms, the longest packet
    static constexpr uint32_t kDefaultPacketSamples = 960;  // 20 ms, until a packet says otherwise

    OpusPacketDecoder() = default;
    ~OpusPacketDecoder();
    OpusPacketDecoder(const OpusPacketDecoder&) = delete;
    OpusPacketDecoder& operator=(const OpusPacketDecoder&) = delete;

    // Reads the header, every field checked against its real length, for a track of `channels`
    // channels. False for a malformed header, another version, channel count or mapping family
    // than those decoded, or a layout libopus refuses.
    bool Open(const uint8_t* header, uint32_t size, uint32_t channels);
    uint32_t GetChannels() const { return m_channels; }
    uint32_t GetPreSkip() const { return m_preSkip; }  // samples at 48 kHz

    // Decodes one packet into `pcm` (room for `room` × channels values, at least RoomNeeded) and
    // returns its samples per channel. An empty or undecodable packet is concealed instead, for
    // the length it states or, when it states none that can be had, the length of the packet
    // before; `concealed` says so.
    uint32_t Decode(const uint8_t* data, uint32_t size, float* pcm, uint32_t room, bool& concealed);
    // The samples per channel that decoding the packet may write.
    uint32_t RoomNeeded(const uint8_t* data, uint32_t size) const;
    // The length a packet states, in samples per channel; 0 when it cannot be read.
    static uint32_t PacketSamples(const uint8_t* data, uint32_t size);
    // Forgets the audio decoded so far (after a seek).
    void Reset();

private:
    uint32_t Conceal(uint32_t samples, float* pcm);

    OpusMSDecoder* m_decoder = nullptr;
    uint32_t m_channels = 0;
    uint32_t m_preSkip = 0;
    uint32_t m_lastPacketSamples = kDefaultPacketSamples;
};
