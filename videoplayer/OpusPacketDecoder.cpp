#include "OpusPacketDecoder.h"

#include <opus/opus_multistream.h>

#include <cstring>

namespace {

// The identification header: "OpusHead", version, channel count, pre-skip, input rate, output
// gain and mapping family; families other than 0 add the stream and coupled counts and one
// mapping entry per channel.
constexpr uint32_t kHeadSize = 19;
constexpr uint32_t kMappingTableOffset = 21;
constexpr uint8_t kMajorVersionMask = 0xF0;  // a version whose upper nibble is not 0 is another format
constexpr uint8_t kFamilyMonoStereo = 0;
constexpr uint8_t kFamilyVorbisOrder = 1;
// Concealment comes in multiples of 2.5 ms.
constexpr uint32_t kConcealmentGranule = 120;

uint16_t ReadLe16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }

struct OpusHead {
    uint32_t channels = 0;
    uint32_t preSkip = 0;
    int16_t gain = 0;  // Q7.8 dB
    int streams = 0;
    int coupled = 0;
    unsigned char mapping[OpusPacketDecoder::kMaxChannels] = {};
};

bool ReadMapping(const uint8_t* header, uint32_t size, uint8_t family, OpusHead& head) {
    if (family == kFamilyMonoStereo) {
        if (head.channels > 2) return false;
        head.streams = 1;
        head.coupled = static_cast<int>(head.channels) - 1;
        head.mapping[0] = 0;
        head.mapping[1] = 1;
        return true;
    }
    if (family != kFamilyVorbisOrder || head.channels > OpusPacketDecoder::kMaxChannels) return false;
    if (uint64_t{size} < uint64_t{kMappingTableOffset} + head.channels) return false;
    head.streams = header[19];
    head.coupled = header[20];
    std::memcpy(head.mapping, header + kMappingTableOffset, head.channels);
    return true;  // the counts and the table are libopus's to check against each other
}

bool ReadOpusHead(const uint8_t* header, uint32_t size, OpusHead& head) {
    if (header == nullptr || size < kHeadSize || std::memcmp(header, "OpusHead", 8) != 0) return false;
    if ((header[8] & kMajorVersionMask) != 0) return false;
    head.channels = header[9];
    head.preSkip = ReadLe16(header + 10);
    head.gain = static_cast<int16_t>(ReadLe16(header + 16));
    return head.channels != 0 && ReadMapping(header, size, header[18], head);
}

}  // namespace

OpusPacketDecoder::~OpusPacketDecoder() {
    if (m_decoder != nullptr) opus_multistream_decoder_destroy(m_decoder);
}

bool OpusPacketDecoder::Open(const uint8_t* header, uint32_t size, uint32_t channels) {
    OpusHead head;
    // The output is sized and converted by the container's channel count (the sinks are
    // configured from it), so a header that states another count is refused.
    if (m_decoder != nullptr || !ReadOpusHead(header, size, head) || head.channels != channels) return false;
    int error = OPUS_OK;
    m_decoder = opus_multistream_decoder_create(static_cast<opus_int32>(kRate), static_cast<int>(head.channels),
                                                head.streams, head.coupled, head.mapping, &error);
    if (m_decoder == nullptr || error != OPUS_OK) return false;
    if (opus_multistream_decoder_ctl(m_decoder, OPUS_SET_GAIN(head.gain)) != OPUS_OK) return false;
    m_channels = head.channels;
    m_preSkip = head.preSkip;
    return true;
}

uint32_t OpusPacketDecoder::PacketSamples(const uint8_t* data, uint32_t size) {
    if (data == nullptr || size == 0) return 0;
    const int samples = opus_packet_get_nb_samples(data, static_cast<opus_int32>(size), static_cast<opus_int32>(kRate));
    return samples > 0 && static_cast<uint32_t>(samples) <= kMaxPacketSamples ? static_cast<uint32_t>(samples) : 0;
}

uint32_t OpusPacketDecoder::RoomNeeded(const uint8_t* data, uint32_t size) const {
    const uint32_t stated = PacketSamples(data, size);
    return stated > m_lastPacketSamples ? stated : m_lastPacketSamples;
}

uint32_t OpusPacketDecoder::Decode(const uint8_t* data, uint32_t size, float* pcm, uint32_t room, bool& concealed) {
    concealed = false;
    const uint32_t stated = PacketSamples(data, size);
    if (stated != 0 && stated <= room) {
        const int decoded = opus_multistream_decode_float(m_decoder, data, static_cast<opus_int32>(size), pcm,
                                                          static_cast<int>(room), 0);
        if (decoded > 0) {
            m_lastPacketSamples = static_cast<uint32_t>(decoded);
            return m_lastPacketSamples;
        }
    }
    concealed = true;
    uint32_t length = stated != 0 && stated % kConcealmentGranule == 0 ? stated : m_lastPacketSamples;
    if (length > room) length = room - room % kConcealmentGranule;
    return Conceal(length, pcm);
}

// Concealment that libopus refuses still keeps the clock: the packet's time is silence.
uint32_t OpusPacketDecoder::Conceal(uint32_t samples, float* pcm) {
    const int made = opus_multistream_decode_float(m_decoder, nullptr, 0, pcm, static_cast<int>(samples), 0);
    if (made != static_cast<int>(samples)) std::memset(pcm, 0, sizeof(float) * samples * m_channels);
    return samples;
}

void OpusPacketDecoder::Reset() {
    opus_multistream_decoder_ctl(m_decoder, OPUS_RESET_STATE);
    m_lastPacketSamples = kDefaultPacketSamples;
}
