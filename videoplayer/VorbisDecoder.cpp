#include "VorbisDecoder.h"

#include "AudioTime.h"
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
    : AudioDecoderBase(
          {"VorbisDecoder", "VorbisDecoder::m_pool", "VorbisDecoder::m_gathered", "VorbisDecoder::DecodeThread"},
          encodedFrames),
      m_metadata(metadata),
      m_packetNumber(kFirstAudioPacketNumber) {
    if (m_metadata->codec != AudioCodecVorbis) return;
    vorbis_info_init(&m_info);
    vorbis_comment_init(&m_comment);
    m_initStage = kInfoInitialised;
    if (!ReadHeaders() || !InitialiseSynthesis()) return;
    m_initStage = kRunning;
    if (!ReserveGathering(m_metadata->channels, kFrameSamples, m_metadata->sampleRate)) return;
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

// The longest a block's samples reach past its time, and so the longest a block before a seek's
// target primes the synthesis for: two blocks of the largest size Vorbis allows.
constexpr uint64_t kLongestReachSamples = 8192;

// The blocks after a seek do not continue the ones before it: without a restart their first
// samples would be overlapped with audio from before the seek. The blocks shortly before the
// target are decoded, not heard, so that the first sample heard is the target's, as the time
// marker at the target says. At the start the time marker carries the first block's time.
void VorbisDecoder::OnSeekMarker(const IEncodedFrame& marker, bool targetMarked) {
    vorbis_synthesis_restart(&m_dspState);
    m_marker = targetMarked ? MarkerDue::None : MarkerDue::AtFirstSamples;
    m_heardFrom = marker.GetSeekTarget();
}

// A block whose samples, and those of the block it primes, all end before the target.
bool VorbisDecoder::EndsLongBeforeTarget(const IEncodedFrame& block) const {
    const uint64_t reach = SamplesToNs(kLongestReachSamples, m_metadata->sampleRate);
    return m_heardFrom != 0 && block.GetTimestamp() < m_heardFrom && m_heardFrom - block.GetTimestamp() > reach;
}

void VorbisDecoder::DecodeBlock(const IEncodedFrame& frame) {
    if (EndsLongBeforeTarget(frame)) return;
    // After damaged data the blocks do not continue the ones before either: the decoder restarts
    // as after a seek, and silence fills the gap up to its next samples.
    if (frame.FollowsGap()) {
        PushGathered();
        vorbis_synthesis_restart(&m_dspState);
        MarkGap();
    }
    const uint64_t blockTime = frame.GetTimestamp();
    uint64_t offset = 0;  // samples the block's packets completed before this one
    const uint32_t count = frame.GetFrameCount();
    for (uint32_t i = 0; i < count && !IsStopping(); ++i) {
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        if (!frame.GetFrameData(i, &data, &size)) continue;
        ogg_packet packet = MakePacket(data, data != nullptr ? size : 0, m_packetNumber++);
        if (vorbis_synthesis(&m_block, &packet) != 0) continue;            // dropped, decoding goes on
        if (vorbis_synthesis_blockin(&m_dspState, &m_block) != 0) continue;
        offset += DropBeforeTarget(blockTime + SamplesToNs(offset, m_metadata->sampleRate),
                                   static_cast<uint64_t>(vorbis_synthesis_pcmout(&m_dspState, nullptr)));
        const bool markerNow = m_marker == MarkerDue::AtFirstBlock ||
                               (m_marker == MarkerDue::AtFirstSamples && vorbis_synthesis_pcmout(&m_dspState, nullptr) > 0);
        if (markerNow) {
            // Without its marker the sink would time these samples from before the seek, so
            // while no marker can be had the samples are dropped and the next block tries again.
            if (!PushTimeMarker(blockTime + SamplesToNs(offset, m_metadata->sampleRate))) {
                offset += DiscardPcm();
                continue;
            }
            m_marker = MarkerDue::None;
        }
        offset += GatherPcm(blockTime, offset);
    }
}

// After a seek, the `ready` samples from `firstTime` on that come before the target are read and
// not heard; the first one at or after it ends that. Returns how many were dropped.
uint64_t VorbisDecoder::DropBeforeTarget(uint64_t firstTime, uint64_t ready) {
    if (m_heardFrom == 0 || ready == 0) return 0;
    const uint64_t before =
        m_heardFrom > firstTime ? NsToSamplesRoundingUp(m_heardFrom - firstTime, m_metadata->sampleRate) : 0;
    if (before < ready) m_heardFrom = 0;
    const uint64_t dropped = before < ready ? before : ready;
    if (dropped != 0) vorbis_synthesis_read(&m_dspState, static_cast<int>(dropped));
    return dropped;
}

// The samples that the packet completed join those gathered; a frame that fills goes out at once
// and the rest of them start the next. Returns how many were taken.
uint64_t VorbisDecoder::GatherPcm(uint64_t blockTime, uint64_t offset) {
    PcmGatherer& gathered = Gathered();
    uint64_t taken = 0;
    float** pcm = nullptr;
    int ready = 0;
    while (!IsStopping() && (ready = vorbis_synthesis_pcmout(&m_dspState, &pcm)) > 0) {
        const uint32_t room = gathered.GetRoom();
        const uint32_t samples = static_cast<uint32_t>(ready) < room ? static_cast<uint32_t>(ready) : room;
        gathered.AddPlanes(pcm, samples, blockTime + SamplesToNs(offset + taken, m_metadata->sampleRate));
        vorbis_synthesis_read(&m_dspState, static_cast<int>(samples));
        taken += samples;
        if (gathered.GetRoom() == 0) PushGathered();
    }
    return taken;
}

uint64_t VorbisDecoder::DiscardPcm() {
    const int ready = vorbis_synthesis_pcmout(&m_dspState, nullptr);
    if (ready <= 0) return 0;
    vorbis_synthesis_read(&m_dspState, ready);
    return static_cast<uint64_t>(ready);
}

IAudioDecoder* CreateAudioDecoder(const AudioMetadata* metadata, FrameQueue<IEncodedFrame>* packets) {
    // The sinks are configured from the channel count and the rate, and divide by the rate.
    if (metadata == nullptr || packets == nullptr || metadata->channels == 0 || metadata->sampleRate == 0)
        return nullptr;
    AudioDecoderBase* decoder = nullptr;
    if (metadata->codec == AudioCodecOpus)
        decoder = NOX_NEW(OpusDecoder, "CreateAudioDecoder/OpusDecoder", metadata, packets);
    else if (metadata->codec == AudioCodecVorbis)
        decoder = NOX_NEW(VorbisDecoder, "CreateAudioDecoder/VorbisDecoder", metadata, packets);
    if (decoder == nullptr || !decoder->WasRefusedMemory()) return decoder;
    NoxDeleteTracked(decoder);
    return nullptr;
}
