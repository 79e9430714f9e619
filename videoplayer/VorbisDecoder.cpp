#include "VorbisDecoder.h"

#include "ConvertToInt16.h"
#include "NOXMemory.h"
#include "VireDiagnostics.h"
#include "VireTime.h"

namespace {

// The headers were packets 0 to 2; audio packets are numbered on from there.
constexpr int64_t kFirstAudioPacketNumber = 3;
// How often a decoder whose input has ended looks for the input of a seek.
constexpr uint32_t kEndOfInputPollMs = 1;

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
    : m_encodedFrames(encodedFrames), m_frameQueue(CountLimit{kOutputQueueLimit}, this), m_metadata(metadata) {
    if (m_metadata->codec != AudioCodecVorbis) return;
    vorbis_info_init(&m_info);
    vorbis_comment_init(&m_comment);
    m_initStage = kInfoInitialised;
    if (!ReadHeaders() || !InitialiseSynthesis()) return;
    m_initStage = kRunning;
    m_error = CodecErrorNone;
    // A decoder without its thread would never fill its queue: it says so, closes its input as
    // for a codec the factory refuses (so that the reader discards the packets instead of piling
    // them up) and its output (so that no consumer waits).
    if (!m_decodeThread.Start(&VorbisDecoder::DecodeThread, this)) {
        m_error = CodecThreadStartFailed;
        m_encodedFrames->Close();
        m_frameQueue.Close();
    }
}

VorbisDecoder::~VorbisDecoder() {
    // Stop first, so that a Push woken by the close leaves at once instead of decoding on
    // into a queue that discards everything.
    m_stop.store(true);
    m_frameQueue.Close();
    if (m_decodeThread.IsJoinable()) m_decodeThread.Join();
    if (m_initStage >= kRunning) {
        vorbis_block_clear(&m_block);
        vorbis_dsp_clear(&m_dspState);
    }
    if (m_initStage >= kInfoInitialised) {
        vorbis_comment_clear(&m_comment);
        vorbis_info_clear(&m_info);
    }
    m_frameQueue.Flush();  // queued frames back into the pool; a closed queue stays finished
    FreePool();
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

void VorbisDecoder::DecodeThread() {
    tmTaskletZone zone(2, "VorbisDecoder::DecodeThread");
    int64_t packetNumber = kFirstAudioPacketNumber;
    // The next samples need a time marker before them. At the start the marker carries the first
    // block's time; after a seek the decoder restarts, its first block only primes it, and the
    // marker carries the time of the block whose samples come first.
    MarkerDue marker = MarkerDue::AtFirstBlock;
    while (!m_stop.load()) {
        FramePtr<IEncodedFrame> frame = m_encodedFrames->Pop();
        if (!frame) {
            WaitForMoreInput();
        } else if (frame->IsMarker()) {
            m_frameQueue.Flush();
            // The blocks after a seek do not continue the ones before it: without a restart their
            // first samples would be overlapped with audio from before the seek.
            vorbis_synthesis_restart(&m_dspState);
            marker = MarkerDue::AtFirstSamples;
        } else if (!frame->IsBeforeSeekTarget()) {
            // After damaged data the blocks do not continue the ones before either: the decoder
            // restarts as after a seek, and the marker re-times the sink past the gap.
            if (frame->FollowsGap()) {
                vorbis_synthesis_restart(&m_dspState);
                marker = MarkerDue::AtFirstSamples;
            }
            DecodeEncodedFrame(*frame, packetNumber, marker);
        }
    }
}

// The input has ended and drained, so the output ends too. The thread stays: a seek while the
// video still plays refills the input, led by a seek marker that reopens the output. A drained,
// finished input does not block, hence the polling.
void VorbisDecoder::WaitForMoreInput() {
    m_frameQueue.Finish();
    while (!m_stop.load() && m_encodedFrames->IsFinished() && m_encodedFrames->GetCount() == 0)
        NoxThreadSleep(kEndOfInputPollMs);
}

void VorbisDecoder::DecodeEncodedFrame(const IEncodedFrame& frame, int64_t& packetNumber, MarkerDue& marker) {
    const uint32_t count = frame.GetFrameCount();
    for (uint32_t i = 0; i < count && !m_stop.load(); ++i) {
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        if (!frame.GetFrameData(i, &data, &size)) continue;
        ogg_packet packet = MakePacket(data, data != nullptr ? size : 0, packetNumber++);
        if (vorbis_synthesis(&m_block, &packet) != 0) continue;            // dropped, decoding goes on
        if (vorbis_synthesis_blockin(&m_dspState, &m_block) != 0) continue;
        const bool markerNow = marker == MarkerDue::AtFirstBlock ||
                               (marker == MarkerDue::AtFirstSamples && vorbis_synthesis_pcmout(&m_dspState, nullptr) > 0);
        if (markerNow) {
            // Without its marker the sink would time these samples from before the seek, so
            // while no marker can be had the samples are dropped and the next block tries again.
            if (!PushTimeMarker(frame.GetTimestamp())) {
                DiscardPcm();
                continue;
            }
            marker = MarkerDue::None;
        }
        if (!m_stop.load()) DeliverPcm(frame.GetTimestamp());
    }
}

bool VorbisDecoder::PushTimeMarker(uint64_t timestamp) {
    PcmFrame* marker = AcquirePcmFrame(0, 0);
    if (marker == nullptr) return false;
    marker->timestamp = timestamp;
    marker->samples = 0;
    marker->channels = 0;
    m_frameQueue.Push(marker);
    return true;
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
            m_frameQueue.Push(frame);  // waits while the sink is 30 frames behind
        }
        vorbis_synthesis_read(&m_dspState, ready);
        if (m_stop.load()) break;
        ready = vorbis_synthesis_pcmout(&m_dspState, &pcm);
    }
}

void VorbisDecoder::DiscardPcm() {
    const int ready = vorbis_synthesis_pcmout(&m_dspState, nullptr);
    if (ready > 0) vorbis_synthesis_read(&m_dspState, ready);
}

// The newest pooled frame of the size wanted, so that the frames in use stay few and warm;
// a new one when the pool has none (null when that is refused).
PcmFrame* VorbisDecoder::AcquirePcmFrame(uint32_t channels, uint32_t samples) {
    {
        ScopedLock lock(m_poolMutex);
        for (size_t i = m_pool.size(); i-- > 0;) {
            PcmFrame* frame = m_pool[i];
            if (frame->channels == channels && frame->samples == samples) {
                m_pool.erase(&m_pool[i]);
                return frame;
            }
        }
    }
    return PcmFrame::Allocate(samples, channels);
}

void VorbisDecoder::Release(PcmFrame* frame) {
    ScopedLock lock(m_poolMutex);
    if (m_pool.push_back(frame)) return;
    lock.Unlock();
    NOXFreeWithTracking(frame);  // the pool cannot grow: the frame goes instead of leaking
}

void VorbisDecoder::FreePool() {
    ScopedLock lock(m_poolMutex);
    for (PcmFrame* frame : m_pool) NOXFreeWithTracking(frame);
    m_pool.clear();
}

IAudioDecoder* CreateAudioDecoder(const AudioMetadata* metadata, FrameQueue<IEncodedFrame>* packets) {
    // The sinks are configured from the channel count and the rate, and divide by the rate.
    if (metadata == nullptr || packets == nullptr || metadata->codec != AudioCodecVorbis || metadata->channels == 0 ||
        metadata->sampleRate == 0)
        return nullptr;
    return NOX_NEW(VorbisDecoder, "CreateAudioDecoder/VorbisDecoder", metadata, packets);
}
