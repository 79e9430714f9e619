#include "VorbisDecoder.h"

#include "ConvertToInt16.h"
#include "NOXMemory.h"
#include "OpusDecoder.h"

namespace {

// The headers were packets 0 to 2; audio packets are numbered on from there.
constexpr int64_t kFirstAudioPacketNumber = 3;

ogg_packet MakePacket(const uint8_t* data, uint32_t size, int64_t number) {
    ogg_packet packet{};
    // libvorbis only reads the packet; its field is non-const for the encoder's sake.
    packet.packet = const_cast<unsigned char*>(data);
    packet.bytes = static_cast<long>(size);
    packet.b_o_s = number == 0 ? 1 : 0;
    packet.e_o_s = 0;
    packet.granulepos = number < kFirstAudioPacketNumber ? 0 : -1;
    packet.packetno = number;
    return packet;
}

}  // namespace

VorbisDecoder::VorbisDecoder(const AudioMetadata* metadata, FrameQueue<IEncodedFrame>* encodedFrames)
    : AudioDecoderBase({"VorbisDecoder", "VorbisDecoder::m_pool", "VorbisDecoder::DecodeThread"}, encodedFrames),
      m_metadata(metadata),
      m_packetNumber(kFirstAudioPacketNumber) {
    if (m_metadata->codec != AudioCodecVorbis) return;
    vorbis_info_init(&m_info);
    vorbis_comment_init(&m_comment);
    m_initStage = kInfoInitialised;
    if (!ReadHeaders() || !InitialiseSynthesis()) return;
    m_initStage = kRunning;
    StartDecoding();
}

VorbisDecoder::~VorbisDecoder() {
    StopDecoding();
    if (m_initStage >= kRunning) {
        vorbis_block_clear(&m_block);
        vorbis_dsp_clear(&m_dspState);
    }
    if (m_initStage >= kInfoInitialised) {
        vorbis_comment_clear(&m_comment);
        vorbis_info_clear(&m_info);
    }
}

// Identification, comment and setup header; an entry with no data is an empty packet, which
// libvorbis refuses. The output is sized and converted by the container's channel count (the
// sinks are configured from it), so a stream that declares another count is refused: reading
// more channel arrays than libvorbis has would run past them.
bool VorbisDecoder::ReadHeaders() {
    for (int i = 0; i < AudioMetadata::kCodecDataCount; ++i) {
        const CodecInitializationData& entry = m_metadata->codecData[i];
        ogg_packet packet = MakePacket(entry.data, entry.data != nullptr ? entry.size : 0, i);
        if (vorbis_synthesis_headerin(&m_info, &m_comment, &packet) != 0) return false;
    }
    return m_info.channels > 0 && static_cast<uint32_t>(m_info.channels) == m_metadata->channels;
}

bool VorbisDecoder::InitialiseSynthesis() {
    if (vorbis_synthesis_init(&m_dspState, &m_info) != 0) return false;
    if (vorbis_block_init(&m_dspState, &m_block) != 0) {
        vorbis_dsp_clear(&m_dspState);  // the stage stays below running, so teardown will not
        return false;
    }
    return true;
}

// The blocks after a seek do not continue the ones before it: without a restart their first
// samples would be overlapped with audio from before the seek. At the start the time marker
// carries the first block's time; after a seek the first block only primes the synthesis, and the
// marker carries the time of the block whose samples come first.
void VorbisDecoder::OnSeekMarker(const IEncodedFrame& /*marker*/) {
    vorbis_synthesis_restart(&m_dspState);
    m_marker = MarkerDue::AtFirstSamples;
}

void VorbisDecoder::DecodeBlock(const IEncodedFrame& frame) {
    if (frame.IsBeforeSeekTarget()) return;
    // After damaged data the blocks do not continue the ones before either: the decoder restarts
    // as after a seek, and the marker re-times the sink past the gap.
    if (frame.FollowsGap()) {
        vorbis_synthesis_restart(&m_dspState);
        m_marker = MarkerDue::AtFirstSamples;
    }
    const uint32_t count = frame.GetFrameCount();
    for (uint32_t i = 0; i < count && !IsStopping(); ++i) {
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        if (!frame.GetFrameData(i, &data, &size)) continue;
        ogg_packet packet = MakePacket(data, data != nullptr ? size : 0, m_packetNumber++);
        if (vorbis_synthesis(&m_block, &packet) != 0) continue;            // dropped, decoding goes on
        if (vorbis_synthesis_blockin(&m_dspState, &m_block) != 0) continue;
        const bool markerNow = m_marker == MarkerDue::AtFirstBlock ||
                               (m_marker == MarkerDue::AtFirstSamples && vorbis_synthesis_pcmout(&m_dspState, nullptr) > 0);
        if (markerNow) {
            // Without its marker the sink would time these samples from before the seek, so
            // while no marker can be had the samples are dropped and the next block tries again.
            if (!PushTimeMarker(frame.GetTimestamp())) {
                DiscardPcm();
                continue;
            }
            m_marker = MarkerDue::None;
        }
        if (!IsStopping()) DeliverPcm(frame.GetTimestamp());
    }
}

// Every chunk that the block completed carries the timestamp of the encoded frame behind it.
// A chunk whose frame cannot be had is consumed all the same and not delivered.
void VorbisDecoder::DeliverPcm(uint64_t timestamp) {
    const uint32_t channels = m_metadata->channels;
    float** pcm = nullptr;
    int ready = vorbis_synthesis_pcmout(&m_dspState, &pcm);
    while (ready > 0) {
        const auto samples = static_cast<uint32_t>(ready);
        if (PcmFrame* frame = AcquirePcmFrame(channels, samples)) {
            frame->timestamp = timestamp;
            frame->samples = samples;
            frame->channels = channels;
            ConvertToInt16(pcm, frame->data, channels, samples);
            PushPcm(frame);
        }
        vorbis_synthesis_read(&m_dspState, ready);
        if (IsStopping()) break;
        ready = vorbis_synthesis_pcmout(&m_dspState, &pcm);
    }
}

void VorbisDecoder::DiscardPcm() {
    const int ready = vorbis_synthesis_pcmout(&m_dspState, nullptr);
    if (ready > 0) vorbis_synthesis_read(&m_dspState, ready);
}

IAudioDecoder* CreateAudioDecoder(const AudioMetadata* metadata, FrameQueue<IEncodedFrame>* packets) {
    // The sinks are configured from the channel count and the rate, and divide by the rate.
    if (metadata == nullptr || packets == nullptr || metadata->channels == 0 || metadata->sampleRate == 0)
        return nullptr;
    if (metadata->codec == AudioCodecOpus) return NOX_NEW(OpusDecoder, "CreateAudioDecoder/OpusDecoder", metadata, packets);
    if (metadata->codec != AudioCodecVorbis) return nullptr;
    return NOX_NEW(VorbisDecoder, "CreateAudioDecoder/VorbisDecoder", metadata, packets);
}
