#include "WebMParser.h"

#include <algorithm>

#include <cstring>
#include <initializer_list>
#include <optional>

#include "NestEggFrame.h"
#include "ModuleLog.h"
#include "NestEggIo.h"
#include "SubtitleCues.h"
#include "Utf8Text.h"
#include "VireDiagnostics.h"
#include "VireMemory.h"
#include "VireTime.h"

namespace {

constexpr uint32_t kOpusDecodingRate = 48000;

// A pass of a looped file is at least this long per packet in it, so that a file whose blocks
// all carry one time (and no usable Duration) cannot make a replay queue unbounded numbers of
// frames within the audio queue's span.
constexpr uint64_t kShortestPassPerPacket = 1000000;  // ns

// A sampling frequency as an integer; NaN, negative, below 1 and values beyond 32 bits count as
// absent.
uint32_t SampleRateOf(double rate) {
    if (!(rate >= 1.0) || rate >= 4294967296.0) return 0;
    return static_cast<uint32_t>(rate);
}

uint32_t LittleEndian32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// A tracked copy of a codec's initialisation item for `target`; nothing when it is too long or
// the memory is refused.
void AdoptCopy(const unsigned char* data, size_t length, const char* tag, CodecInitializationData& target) {
    if (length > UINT32_MAX) return;
    auto* copy = static_cast<uint8_t*>(NOXMallocWithTracking(length == 0 ? 1 : length, tag, __FILE__, __LINE__));
    if (copy == nullptr) return;
    std::memcpy(copy, data, length);
    target.Adopt(copy, static_cast<uint32_t>(length));
}

// The rate a Vorbis identification header states (packet type 1, "vorbis", version, channels,
// rate); `otherwise` when the first codec data entry is not one (the decoder refuses the track).
uint32_t VorbisHeaderRate(const CodecInitializationData& header, uint32_t otherwise) {
    constexpr uint32_t kRateOffset = 12;
    if (header.data == nullptr || header.size < kRateOffset + 4 || header.data[0] != 1 ||
        std::memcmp(header.data + 1, "vorbis", 6) != 0)
        return otherwise;
    return LittleEndian32(header.data + kRateOffset);
}

// The pre-skip an OpusHead states ("OpusHead", version, channels, pre-skip), in ns at 48 kHz, or
// 0 when the first codec data entry is not one.
uint64_t OpusHeadPreSkipNs(const CodecInitializationData& header) {
    constexpr uint32_t kPreSkipOffset = 10;
    if (header.data == nullptr || header.size < kPreSkipOffset + 2 || std::memcmp(header.data, "OpusHead", 8) != 0)
        return 0;
    const uint32_t preSkip = uint32_t{header.data[kPreSkipOffset]} | uint32_t{header.data[kPreSkipOffset + 1]} << 8;
    return uint64_t{preSkip} * 1000000000u / kOpusDecodingRate;
}

uint32_t VideoCodecOf(int codec) {
    if (codec == NESTEGG_CODEC_VP8) return VideoCodecVP8;
    if (codec == NESTEGG_CODEC_VP9) return VideoCodecVP9;
    if (codec == NESTEGG_CODEC_AV1) return VideoCodecAV1;
    return VideoCodecNone;
}

uint32_t AudioCodecOf(int codec) {
    if (codec == NESTEGG_CODEC_VORBIS) return AudioCodecVorbis;
    if (codec == NESTEGG_CODEC_OPUS) return AudioCodecOpus;
    return AudioCodecNone;
}

TrackKind TrackKindOf(uint64_t matroskaType) {
    switch (matroskaType) {
        case 1: return TrackKind::Video;
        case 2: return TrackKind::Audio;
        case 17: return TrackKind::Subtitles;
        default: return TrackKind::Other;
    }
}

template <size_t capacity>
void CopyText(char (&destination)[capacity], const char* text) {
    Utf8Text::CopyValid(destination, capacity, text, std::strlen(text));
}

uint64_t TimestampOf(nestegg_packet* packet) {
    uint64_t timestamp = 0;
    nestegg_packet_tstamp(packet, &timestamp);
    return timestamp;
}

}  // namespace

IVideoContainerParser* CreateVideoContainerParser(INoxStream* stream, uint32_t wantedTracks, int audioTrackIndex,
                                                  bool looped) {
    return NOX_NEW(WebMParser, "CreateVideoContainerParser/WebMParser", stream, wantedTracks, audioTrackIndex, looped);
}

WebMParser::WebMParser(INoxStream* stream, uint32_t wantedTracks, int audioTrackIndex, bool looped)
    : m_stream(stream), m_audioTrackIndex(audioTrackIndex), m_loop(looped), m_wantedTracks(wantedTracks) {
    const bool wantAudio = (wantedTracks & WantAudioTrack) != 0;
    const bool wantVideo = (wantedTracks & WantVideoTrack) != 0;
    if (wantVideo)
        m_videoQueue.reset(NOX_NEW(PacketQueue, "WebMParser.m_videoQueue",
                                   CountLimit{wantAudio ? CountLimit::kUnlimited : kVideoPacketsWithoutAudio}));
    if (wantAudio) m_audioQueue.reset(NOX_NEW(PacketQueue, "WebMParser.m_audioQueue", SpanLimit{kAudioQueueSpan}));
    // Without it the file plays without subtitles.
    m_subtitleQueue.reset(NOX_NEW(PacketQueue, "WebMParser.m_subtitleQueue", CountLimit{CountLimit::kUnlimited}));
    // Without its queues, or without its thread, the parser cannot read anything: it reports the
    // file as unreadable instead of waiting for a thread that never runs. The thread is made by
    // noxcore's starter thread: the caller (the host's main thread) does not wait for it.
    if ((wantVideo && !m_videoQueue) || (wantAudio && !m_audioQueue) ||
        !m_readThread.StartDeferred(&WebMParser::ReadThread, this, &WebMParser::ReadThreadRefused))
        ReadThreadRefused();
}

// On the starter thread when the system refuses the read thread; on the constructor's otherwise.
void WebMParser::ReadThreadRefused() {
    m_error = MetadataUnreadable;
    m_startedSemaphore.Signal();  // no open phase to wait for
}

WebMParser::~WebMParser() {
    m_stop = true;
    Stop();
    if (m_readThread.IsJoinable()) m_readThread.Join();
    m_audioQueue.reset();
    m_videoQueue.reset();
    m_subtitleQueue.reset();
    for (nestegg_packet* packet : m_packets) nestegg_free_packet(packet);
    m_packets.clear();
    if (m_context != nullptr) nestegg_destroy(m_context);
    m_context = nullptr;
}

bool WebMParser::IsMetadataReady() { return m_metadataReady; }

const VideoMetadata* WebMParser::GetVideoMetadata() {
    WaitForOpenPhase();
    return &m_videoMetadata;
}

const AudioMetadata* WebMParser::GetAudioMetadata() {
    WaitForOpenPhase();
    return &m_audioMetadata;
}

// Until the read thread holds the metadata lock (the signal is passed on to the next caller),
// then until it lets the lock go at the end of the open phase.
void WebMParser::WaitForOpenPhase() {
    m_startedSemaphore.Wait();
    m_startedSemaphore.Signal();
    ScopedLock wait(m_metadataMutex);
}

// Closed rather than finished, so that a seek the read thread performs a moment later cannot
// reopen them under a decoder that is being torn down.
void WebMParser::Stop() {
    if (m_audioQueue) m_audioQueue->Close();
    if (m_videoQueue) m_videoQueue->Close();
    if (m_subtitleQueue) m_subtitleQueue->Close();
    m_wake.Signal();
}

// Muxers state the Duration in two ways when the blocks start late: as the end (the last block's
// time and length) or as the length from the first block. A stated value no later than the
// first block can only be a length. Either way the end is never before the latest block read.
uint64_t WebMParser::GetDuration() {
    const uint64_t stated = m_duration;
    if (stated == 0) return 0;  // unknown: a live stream
    const uint64_t fileStart = m_fileStartTime;
    const uint64_t start = fileStart == kNoSeek ? 0 : fileStart;
    const uint64_t end = stated > start ? stated : NestEggFrame::ShiftedTime(start, stated);
    const uint64_t latest = m_latestBlockTime;
    return end > latest ? end : latest;
}

uint64_t WebMParser::GetStartTime() {
    const uint64_t start = m_startTime;
    return start == kNoSeek ? 0 : start;
}

uint64_t WebMParser::GetDownloadedMediaTime() {
    ScopedLock lock(m_downloadedMediaTimeMutex);
    return m_downloadedMediaTime;
}

// The queues are flushed before the request is stored: stored first, the read thread could
// perform the seek and queue its markers before this flush, which would then take them away.
// The target is stored and the queues flushed while both queues' locks are held: the reader
// pushes only while no seek is pending (asked under the queue's lock), so no packet read before
// the seek can slip in after the flush, and the reader's own flush when it performs the seek
// waits for this one, so its markers are never flushed away.
void WebMParser::Seek(uint64_t target) {
    QueueLocks locks;
    LockQueues(locks);
    m_seekTarget = target == kNoSeek ? kNoSeek - 1 : target;
    FlushQueues();
    m_wake.Signal();  // a reader idle at the end performs it
}

WebMParser::PacketQueue* WebMParser::GetAudioQueue() {
    return (m_wantedTracks & WantAudioTrack) != 0 && m_audioTrack != -1 ? m_audioQueue.get() : nullptr;
}

WebMParser::PacketQueue* WebMParser::GetVideoQueue() {
    return (m_wantedTracks & WantVideoTrack) != 0 && m_videoTrack != -1 ? m_videoQueue.get() : nullptr;
}

WebMParser::PacketQueue* WebMParser::GetSubtitleQueue() {
    return m_metadataReady && m_anySubtitles ? m_subtitleQueue.get() : nullptr;
}

int WebMParser::GetError() { return m_error; }

void WebMParser::ReadThread() {
    tmTaskletZone zone(2, "WebMParser::ReadThread");
    if (!OpenPhase()) return;
    ReadingPhase();
    if (m_loop && !m_stop) {
        CompleteRetainedPass();
        ReplayPhase();
    }
    FinishQueues();
}

// ---------------------------------------------------------------------------------------------
// Open phase

bool WebMParser::OpenPhase() {
    ScopedLock lock(m_metadataMutex);
    m_startedSemaphore.Signal();
    nestegg* context = nullptr;
    if (nestegg_init(&context, MakeNestEggIo(m_stream), nullptr, -1) != 0) {
        m_error = MetadataUnreadable;
        return false;
    }
    m_context = context;
    uint64_t duration = 0;
    nestegg_duration(m_context, &duration);
    m_duration = duration;
    m_videoTrack = SelectTrack(NESTEGG_TRACK_VIDEO, 0);
    PopulateVideoMetadata(m_videoTrack);
    m_audioTrack = SelectTrack(NESTEGG_TRACK_AUDIO, m_audioTrackIndex);
    PopulateAudioMetadata(m_audioTrack);
    DescribeTracks();
    DescribeAudioChoices();
    if (m_audioTrack == -1 && m_videoQueue) m_videoQueue->SetCountLimit(kVideoPacketsWithoutAudio);
    lock.Unlock();
    m_metadataReady = true;
    return true;
}

// The n-th track of the kind in track order, or the first of the kind when there are fewer.
int WebMParser::SelectTrack(int kind, int n) {
    unsigned int count = 0;
    if (nestegg_track_count(m_context, &count) != 0) return -1;
    int first = -1;
    int seen = 0;
    for (unsigned int track = 0; track < count; ++track) {
        if (nestegg_track_type(m_context, track) != kind) continue;
        if (first == -1) first = static_cast<int>(track);
        if (seen == n) return static_cast<int>(track);
        ++seen;
    }
    return first;
}

void WebMParser::PopulateVideoMetadata(int track) {
    m_videoMetadata = VideoMetadata();
    if (track < 0) return;
    auto index = static_cast<unsigned int>(track);
    m_videoMetadata.codec = VideoCodecOf(nestegg_track_codec_id(m_context, index));
    nestegg_video_params params;
    std::memset(&params, 0, sizeof params);
    if (nestegg_track_video_params(m_context, index, &params) != 0) return;
    m_videoMetadata.width = params.width;
    m_videoMetadata.height = params.height;
    m_videoMetadata.hasAlpha = params.alpha_mode != 0;
    m_videoMetadata.colour.matrixCoefficients = params.matrix_coefficients;
    m_videoMetadata.colour.range = params.range;
    nestegg_track_info details;
    if (nestegg_track_details(m_context, index, &details) == 0) m_videoMetadata.pictureInterval = details.default_duration;
    if (m_videoMetadata.codec == VideoCodecAV1) CopyCodecPrivate(index, m_videoMetadata.codecPrivate);
}

// Without the memory for it the track plays from the sequence headers in its blocks.
void WebMParser::CopyCodecPrivate(unsigned int track, CodecInitializationData& target) {
    unsigned char* data = nullptr;
    size_t length = 0;
    if (nestegg_track_codec_data(m_context, track, 0, &data, &length) == 0)
        AdoptCopy(data, length, "WebMParser::m_videoMetadata/codecPrivate", target);
}

void WebMParser::PopulateAudioMetadata(int track) {
    FillAudioMetadata(track, m_audioMetadata, "PopulateAudioMetadata/data", TimingNotes::Logged);
}

void WebMParser::FillAudioMetadata(int track, AudioMetadata& metadata, const char* dataTag, TimingNotes notes) {
    metadata.codec = AudioCodecNone;
    metadata.channels = 0;
    metadata.bitDepth = 0;
    metadata.sampleRate = 0;
    metadata.codecDelay = 0;
    metadata.seekPreRoll = 0;
    for (CodecInitializationData& entry : metadata.codecData) entry.Reset();
    if (track < 0) return;
    auto index = static_cast<unsigned int>(track);
    metadata.codec = AudioCodecOf(nestegg_track_codec_id(m_context, index));
    nestegg_audio_params params;
    std::memset(&params, 0, sizeof params);
    uint32_t containerRate = 0;
    if (nestegg_track_audio_params(m_context, index, &params) == 0) {
        metadata.channels = params.channels;
        metadata.bitDepth = params.depth;
        containerRate = SampleRateOf(params.rate);
        metadata.codecDelay = params.codec_delay;
        metadata.seekPreRoll = params.seek_preroll;
    }
    CopyCodecData(track, metadata, dataTag);
    UseCodecTiming(metadata, containerRate, notes);
}

// The codec's rate decides: the Vorbis identification header's, or the 48 kHz Opus decodes at
// whatever rate the encoder was fed (which is what files state, so that difference is not noted).
// A rate that is absent or unusable in either place leaves the track to no decoder ("audio codec
// is not supported"), while the video plays on. A CodecDelay or SeekPreRoll longer than the
// stream cannot be right: the delay is then the OpusHead's pre-skip, the pre-roll the default.
void WebMParser::UseCodecTiming(AudioMetadata& audio, uint32_t containerRate, TimingNotes notes) {
    const bool logged = notes == TimingNotes::Logged;
    uint32_t codecRate = containerRate;
    if (audio.codec == AudioCodecVorbis) codecRate = VorbisHeaderRate(audio.codecData[0], containerRate);
    if (audio.codec == AudioCodecOpus) codecRate = kOpusDecodingRate;
    if (containerRate == 0 || codecRate == 0) {
        if (audio.codec != AudioCodecNone && logged)
            NOX::LogFuncChannel(kModuleLogChannel, 0, 0,
                                "WebMParser: the audio track's sampling rate is unusable (container %u Hz, codec %u Hz)",
                                containerRate, codecRate);
        audio.codec = AudioCodecNone;
        audio.sampleRate = 0;
        return;
    }
    if (audio.codec == AudioCodecVorbis && codecRate != containerRate && logged)
        NOX::LogFuncChannel(kModuleLogChannel, 0, 0,
                            "WebMParser: the container says %u Hz, the Vorbis header %u Hz; the header's rate is used",
                            containerRate, codecRate);
    audio.sampleRate = codecRate;
    const uint64_t length = m_duration;
    if (length == 0) return;
    if (audio.codecDelay > length) {
        if (logged) LogModuleLine("WebMParser: the CodecDelay is longer than the stream; the codec's pre-skip is used");
        audio.codecDelay = audio.codec == AudioCodecOpus ? OpusHeadPreSkipNs(audio.codecData[0]) : 0;
    }
    if (audio.seekPreRoll > length) {
        if (logged) LogModuleLine("WebMParser: the SeekPreRoll is longer than the stream; the codec's default is used");
        audio.seekPreRoll = 0;
    }
}

void WebMParser::CopyCodecData(int track, AudioMetadata& metadata, const char* dataTag) {
    auto index = static_cast<unsigned int>(track);
    unsigned int count = 0;
    if (nestegg_track_codec_data_count(m_context, index, &count) != 0 || count > AudioMetadata::kCodecDataCount) return;
    for (unsigned int item = 0; item < count; ++item) {
        unsigned char* data = nullptr;
        size_t length = 0;
        if (nestegg_track_codec_data(m_context, index, item, &data, &length) != 0) continue;
        AdoptCopy(data, length, dataTag, metadata.codecData[item]);
    }
}

// What a switch of the audio track needs, made while the reader holds the file: each audio
// track's metadata, in track order. Without the memory for it the track stays as chosen.
void WebMParser::DescribeAudioChoices() {
    unsigned int count = 0;
    if (nestegg_track_count(m_context, &count) != 0) return;
    for (unsigned int track = 0; track < count && track < MediaLimits::kMaxListedTracks; ++track) {
        if (nestegg_track_type(m_context, track) != NESTEGG_TRACK_AUDIO) continue;
        if (!m_audioChoiceTracks.push_back(static_cast<int32_t>(track)) || !m_audioChoices.emplace_back()) {
            m_audioChoiceTracks.clear();
            m_audioChoices.clear();
            return;
        }
        FillAudioMetadata(static_cast<int>(track), m_audioChoices.back(), "WebMParser::m_audioChoices/data",
                          TimingNotes::Quiet);
    }
}

// A list that cannot be had stays empty: playback does not depend on it.
void WebMParser::DescribeTracks() {
    unsigned int count = 0;
    if (nestegg_track_count(m_context, &count) != 0) return;
    if (count > MediaLimits::kMaxListedTracks) count = MediaLimits::kMaxListedTracks;
    if (!m_trackList.reserve(count)) return;
    for (unsigned int track = 0; track < count; ++track) {
        TrackDescription description;
        DescribeTrack(track, description);
        m_trackList.push_back(description);
        m_readsSubtitles[track] = description.kind == TrackKind::Subtitles &&
                                  SubtitleCues::FormatOf(description.codec) != SubtitleFormat::None;
        m_anySubtitles = m_anySubtitles || m_readsSubtitles[track];
    }
}

void WebMParser::DescribeTrack(unsigned int track, TrackDescription& description) {
    nestegg_track_info details;
    if (nestegg_track_details(m_context, track, &details) != 0) return;
    description.number = details.number;
    description.kind = TrackKindOf(details.type);
    CopyText(description.codec, details.codec_id);
    CopyText(description.language, details.language);
    CopyText(description.name, details.name);
    description.isDefault = details.flag_default != 0;
    description.forced = details.flag_forced != 0;
    nestegg_video_params video;
    if (nestegg_track_video_params(m_context, track, &video) == 0) {
        description.width = video.width;
        description.height = video.height;
        description.hasAlpha = video.alpha_mode != 0;
        description.defaultDuration = details.default_duration;
    }
    nestegg_audio_params audio;
    if (nestegg_track_audio_params(m_context, track, &audio) == 0) {
        description.channels = audio.channels;
        description.sampleRate = SampleRateOf(audio.rate);
    }
}

uint32_t WebMParser::GetTrackCount() { return m_metadataReady ? static_cast<uint32_t>(m_trackList.size()) : 0; }

const TrackDescription* WebMParser::GetTracks() { return m_metadataReady ? m_trackList.data() : nullptr; }

uint32_t WebMParser::GetAudioTrackCount() {
    return m_metadataReady ? static_cast<uint32_t>(m_audioChoiceTracks.size()) : 0;
}

// Under the queues' locks, as a seek request: a packet of the old track that the reader is about
// to push is refused once the request is stored (the reader pushes audio only while no switch
// is pending), and the flush takes out those queued. The metadata is replaced while nothing
// reads it (the caller has stopped the audio decoder and the sink).
bool WebMParser::SelectAudioTrack(int32_t ordinal, uint64_t readFrom) {
    if (!m_metadataReady || ordinal < -1 || ordinal >= static_cast<int32_t>(m_audioChoiceTracks.size())) return false;
    QueueLocks locks;
    LockQueues(locks);
    m_audioTrack = ordinal < 0 ? -1 : m_audioChoiceTracks[static_cast<size_t>(ordinal)];
    {
        ScopedLock metadata(m_metadataMutex);
        m_audioMetadata = ordinal < 0 ? AudioMetadata() : m_audioChoices[static_cast<size_t>(ordinal)];
    }
    // A track read again is for a new decoder: a queue closed for the old track's refused decoder
    // is the new one's to take, and would otherwise end its every wait at once.
    const bool forNewDecoder = ordinal >= 0 && readFrom != kNoReread;
    if (m_audioQueue && forNewDecoder) m_audioQueue->Reopen();
    if (m_audioQueue && !forNewDecoder) m_audioQueue->Flush();
    if (forNewDecoder) {
        m_audioSwitchTarget = readFrom == kNoSeek ? kNoSeek - 1 : readFrom;
        m_wake.Signal();  // a reader idle at the end reads again
    }
    return true;
}

SelectedTracks WebMParser::GetSelectedTracks() {
    SelectedTracks selected;
    if (!m_metadataReady) return selected;
    if (GetVideoQueue() != nullptr) selected.video = m_videoTrack;
    if (GetAudioQueue() != nullptr) selected.audio = m_audioTrack;
    return selected;
}

// ---------------------------------------------------------------------------------------------
// Reading phase

// Damage that a Cluster follows is skipped; damage that none follows ends the data, as the end
// of the file does. Either way what was read before it plays.
void WebMParser::ReadingPhase() {
    while (!m_stop) {
        if (!PerformPendingSeek()) {
            NoxThreadSleep(1);  // a seek the stream cannot perform is retried, but not in a tight loop
            continue;
        }
        PerformPendingAudioSwitch();
        if (m_atEnd) {
            IdleAtEnd();
            continue;
        }
        nestegg_packet* packet = nullptr;
        int result = nestegg_read_packet(m_context, &packet);
        if (result != 1 && packet != nullptr) nestegg_free_packet(packet);
        if (result < 0 && SkipDamage()) continue;
        if (result <= 0) {
            if (result == 0) NoteMissingData();
            m_catchingUp = false;
            if (m_loop) return;
            m_atEnd = true;
            continue;
        }
        if (packet == nullptr) continue;
        if (m_catchingUp) {
            CatchUp(packet);
        } else {
            NoteRead(packet);
            HandlePacket(packet);
        }
    }
}

void WebMParser::NoteRead(nestegg_packet* packet) {
    m_haveLastRead = nestegg_packet_track(packet, &m_lastReadTrack) == 0;
    m_lastReadTime = TimestampOf(packet);
}

// The new audio track is read again from the Cluster before the switch's time. Without a packet
// read before (or when the stream cannot be positioned) its packets come from where the reader
// stands: the first of them then times the sound.
void WebMParser::PerformPendingAudioSwitch() {
    const uint64_t target = m_audioSwitchTarget.exchange(kNoSeek);
    if (target == kNoSeek) return;
    m_switchTarget = target;
    m_switchMarkerPending = true;
    m_retaining = false;  // in loop mode the packets read again must not be kept twice
    if (!m_haveLastRead || nestegg_track_seek(m_context, SeekTrack(), target) != 0) {
        m_catchingUp = false;
        return;
    }
    m_catchingUp = true;
    m_atEnd = false;
}

// While catching up only the new audio track's packets are queued, up to and with the last one
// read before the switch; reading goes on as before from the packet after it. That last packet
// is queued too when it is of the new track: the switch's flush took out whatever the reader had
// queued, and a packet of the new track read as the switch came was refused (a pending switch
// refuses audio), so no packet of the new track is in the queue twice, and none is missing.
void WebMParser::CatchUp(nestegg_packet* packet) {
    unsigned int track = 0;
    const bool known = nestegg_packet_track(packet, &track) == 0;
    if (known && track == m_lastReadTrack && TimestampOf(packet) == m_lastReadTime) m_catchingUp = false;
    PacketQueue* audio = GetAudioQueue();
    if (known && audio != nullptr && static_cast<int>(track) == m_audioTrack) QueueFrame(audio, packet, true, 0);
    else nestegg_free_packet(packet);
}

bool WebMParser::IsRequestPending() const { return m_seekTarget != kNoSeek || m_audioSwitchTarget != kNoSeek; }

void WebMParser::EndAudioSwitch() {
    m_catchingUp = false;
    m_switchTarget = kNoSeek;
    m_switchMarkerPending = false;
}

// False when a seek is pending and could not be performed; it then stays pending, until it has
// failed kSeekAttempts times.
bool WebMParser::PerformPendingSeek() {
    const uint64_t target = m_seekTarget.exchange(kNoSeek);
    if (target == kNoSeek) return true;
    if (nestegg_track_seek(m_context, SeekTrack(), target) != 0) {
        if (++m_seekAttempts >= kSeekAttempts) {
            GiveUpSeek(target);
            return true;
        }
        uint64_t none = kNoSeek;
        m_seekTarget.compare_exchange_strong(none, target);  // unless a newer request came meanwhile
        return false;
    }
    m_seekAttempts = 0;
    m_seekPerformed = true;
    m_lastSeekTarget = target;
    FlushQueues();
    EndAudioSwitch();  // the seek's markers restart every decoder
    m_markerPending = true;
    m_skipTarget = target;
    m_retaining = false;  // in loop mode the retained packets no longer form one clean pass
    m_atEnd = false;
    m_videoGap = m_audioGap = false;  // the markers restart the decoders
    return true;
}

// Playback goes on from where the reader stands: the request's flush emptied the queues, and
// the markers re-base the decoders on the first packet read from there.
void WebMParser::GiveUpSeek(uint64_t target) {
    m_seekAttempts = 0;
    EndAudioSwitch();
    m_markerPending = true;
    m_skipTarget = kNoSeek;
    m_retaining = false;
    NOX::LogFuncChannel(kModuleLogChannel, 0, 0,
                        "WebMParser: seek to %llu ms given up after %u attempts; reading goes on from where it stands",
                        static_cast<unsigned long long>(target / 1000000), kSeekAttempts);
}

// Reports the damage (the first error stays) and moves on to the next Cluster that parses; the
// first frame of each track after it tells its decoder that what came before is missing.
bool WebMParser::SkipDamage() {
    m_error = StreamCorrupt;
    if (nestegg_resync(m_context) != 0) return false;
    m_videoGap = m_audioGap = true;
    return true;
}

// Data that ends before the Segment does is said once, with how much is missing.
void WebMParser::NoteMissingData() {
    uint64_t missing = 0;
    if (m_missingDataNoted || nestegg_missing_bytes(m_context, &missing) != 0 || missing == 0) return;
    m_missingDataNoted = true;
    NOX::LogFuncChannel(kModuleLogChannel, 0, 0, "WebMParser: the file ends early: %llu bytes of the Segment are missing",
                        static_cast<unsigned long long>(missing));
}

// Seeks go by the video track, by the audio track without video, by the first track without
// either (a file of other tracks only still reads from the start).
unsigned int WebMParser::SeekTrack() const {
    if (m_videoTrack != -1) return static_cast<unsigned int>(m_videoTrack.load());
    if (m_audioTrack != -1) return static_cast<unsigned int>(m_audioTrack.load());
    return 0;
}

// The queues end unless a seek is on its way: decided under the queues' locks, so that a seek
// made meanwhile cannot have its flush undone by this finish. Then the reader waits for a seek
// or the stop; both signal m_wake after they are set, so neither is missed.
void WebMParser::IdleAtEnd() {
    {
        QueueLocks locks;
        LockQueues(locks);
        if (!IsRequestPending()) FinishQueues();
    }
    while (!m_stop && !IsRequestPending()) m_wake.Wait();
}

void WebMParser::HandlePacket(nestegg_packet* packet) {
    const uint64_t timestamp = TimestampOf(packet);
    PacketQueue* queue = QueueFor(packet);
    if (queue == nullptr) {
        // Not queued, but it still ends a seek's marker wait and skip range like any block.
        NoteBlockTime(timestamp, false);
        PushMarkersIfPending(timestamp);
        IsBeforeSkipTarget(timestamp);
        if (!KeepsForReplay(packet) || !Retain(packet)) nestegg_free_packet(packet);
        return;
    }
    const bool retained = Retain(packet);
    if (m_seekTarget != kNoSeek) {
        // Read from where the next seek leaves: its flush would take the frame out again.
        if (!retained) nestegg_free_packet(packet);
        return;
    }
    NoteBlockTime(timestamp, true);
    QueueFrame(queue, packet, !retained, 0);
    SetDownloadedMediaTime(timestamp);
}

// Only the reading from the start tells where the file starts: after a seek the blocks read are
// later ones, unless the seek came before any block was read and landed after its target (a
// target before the first block lands at it).
// The file's own first block (of any track) is what a Duration stated as a length counts from.
void WebMParser::NoteBlockTime(uint64_t time, bool played) {
    const bool fromStart = !m_seekPerformed || (m_fileStartTime == kNoSeek && time > m_lastSeekTarget);
    if (fromStart && time < m_fileStartTime) m_fileStartTime = time;
    if (fromStart && played && time < m_startTime) m_startTime = time;
    if (time > m_latestBlockTime) m_latestBlockTime = time;
}

WebMParser::PacketQueue* WebMParser::QueueFor(nestegg_packet* packet) {
    unsigned int track = 0;
    if (nestegg_packet_track(packet, &track) != 0) return nullptr;
    const int kind = nestegg_track_type(m_context, track);
    if (kind == NESTEGG_TRACK_VIDEO && static_cast<int>(track) == m_videoTrack) return GetVideoQueue();
    if (kind != NESTEGG_TRACK_VIDEO && static_cast<int>(track) == m_audioTrack) return GetAudioQueue();
    if (track < m_trackList.size() && m_readsSubtitles[track]) return m_subtitleQueue.get();
    return nullptr;
}

// The replays hold the queued tracks' packets, and those of every audio track, so that a switch
// of the audio track plays on in the passes after it.
bool WebMParser::KeepsForReplay(nestegg_packet* packet) {
    unsigned int track = 0;
    if (QueueFor(packet) != nullptr) return true;
    return nestegg_packet_track(packet, &track) == 0 && nestegg_track_type(m_context, track) == NESTEGG_TRACK_AUDIO;
}

// In loop mode the first pass keeps its packets for replay, as long as it is one clean pass.
bool WebMParser::Retain(nestegg_packet* packet) {
    if (!m_loop || !m_retaining) return false;
    if (m_packets.push_back(packet)) return true;
    m_retaining = false;  // the list is incomplete from here: rebuilt at the end of the data
    return false;
}

void WebMParser::SetDownloadedMediaTime(uint64_t time) {
    ScopedLock lock(m_downloadedMediaTimeMutex);
    m_downloadedMediaTime = time;
}

bool WebMParser::QueueFrame(PacketQueue* queue, nestegg_packet* packet, bool ownsPacket, uint64_t offset,
                            uint32_t atMost) {
    const uint64_t time = NestEggFrame::ShiftedTime(TimestampOf(packet), offset);
    PushMarkersIfPending(time);
    const bool switchedAudio = queue == m_audioQueue.get() && m_switchTarget != kNoSeek;
    if (switchedAudio) PushSwitchMarkerIfPending(time);
    const bool beforeTarget = IsBeforeSkipTarget(time) || (switchedAudio && time < m_switchTarget);
    // A cue stands alone: nothing it builds on can be missing.
    bool none = false;
    bool& gap = queue == m_videoQueue.get() ? m_videoGap : queue == m_audioQueue.get() ? m_audioGap : none;
    const bool afterGap = gap;
    gap = false;
    NestEggFrame* frame = NOX_NEW(NestEggFrame, FrameTag(queue), packet, ownsPacket, offset, beforeTarget, afterGap);
    if (frame == nullptr) {
        if (ownsPacket) nestegg_free_packet(packet);  // skipped, as any frame that cannot be had
        return false;
    }
    // Audio read before a switch of the track is no longer wanted once the switch is asked for.
    const bool audio = queue == m_audioQueue.get();
    return queue->PushIf(
        frame, [this, audio] { return m_seekTarget == kNoSeek && !(audio && m_audioSwitchTarget != kNoSeek); },
        atMost);
}

// The audio decoder restarts at the switch's time, as after a seek.
void WebMParser::PushSwitchMarkerIfPending(uint64_t time) {
    if (!m_switchMarkerPending) return;
    m_switchMarkerPending = false;
    if (NestEggFrame* marker = NOX_NEW(NestEggFrame, FrameTag(m_audioQueue.get()), time, m_switchTarget))
        m_audioQueue->Push(marker);
}

// The markers go into the queues that have a consumer, before the first packet after a seek.
void WebMParser::PushMarkersIfPending(uint64_t time) {
    if (!m_markerPending) return;
    m_markerPending = false;
    const uint64_t target = m_skipTarget != kNoSeek ? m_skipTarget : time;
    for (PacketQueue* queue : {GetVideoQueue(), GetAudioQueue()}) {
        if (queue == nullptr) continue;
        NestEggFrame* marker = NOX_NEW(NestEggFrame, FrameTag(queue), time, target);
        if (marker != nullptr) queue->Push(marker);
    }
}

// Packets before a seek's target are flagged until the first one at or after it, of any track.
bool WebMParser::IsSkipTargetBeyondFirstPass() {
    return m_skipTarget != kNoSeek && WrappedWithoutDuration(m_skipTarget) != m_skipTarget;
}

// In a file without a Duration the controller wraps a seek target around the first pass once
// that has been measured; one made before comes unwrapped (a target at the far end of the
// timeline would leave every replay standing at the largest time) and is wrapped here, as the
// controller then wraps its media time.
uint64_t WebMParser::WrappedWithoutDuration(uint64_t target) {
    const uint64_t start = GetStartTime();
    if (target == kNoSeek || m_passLength == 0 || GetDuration() != 0 || target <= start) return target;
    return WrapIntoFirstPass(target, start, m_passLength);
}

bool WebMParser::IsBeforeSkipTarget(uint64_t time) {
    if (m_skipTarget == kNoSeek) return false;
    if (time < m_skipTarget) return true;
    m_skipTarget = kNoSeek;
    return false;
}

const char* WebMParser::FrameTag(const PacketQueue* queue) const {
    if (queue == m_videoQueue.get()) return "WebMParser/video frame";
    return queue == m_subtitleQueue.get() ? "WebMParser/subtitle frame" : "WebMParser/audio frame";
}

void WebMParser::FinishQueues() {
    if (m_videoQueue) m_videoQueue->Finish();
    if (m_audioQueue) m_audioQueue->Finish();
    if (m_subtitleQueue) m_subtitleQueue->Finish();
}

void WebMParser::FlushQueues() {
    if (m_audioQueue) m_audioQueue->Flush();
    if (m_videoQueue) m_videoQueue->Flush();
    if (m_subtitleQueue) m_subtitleQueue->Flush();
}

void WebMParser::LockQueues(QueueLocks& locks) {
    if (m_audioQueue) locks.audio.emplace(m_audioQueue->GetMutex());
    if (m_videoQueue) locks.video.emplace(m_videoQueue->GetMutex());
    if (m_subtitleQueue) locks.subtitles.emplace(m_subtitleQueue->GetMutex());
}

// ---------------------------------------------------------------------------------------------
// Loop replay

// Makes the retained packets one clean pass of the file. After a seek during the first pass
// (or a failed append) they are a clean prefix only: the file is read again from the first
// Cluster, skipping as many selected packets as the prefix holds and keeping the rest. The
// prefix's packets stay where they are, since frames in the queues may still point at them.
void WebMParser::CompleteRetainedPass() {
    if (!m_retaining && nestegg_track_seek(m_context, SeekTrack(), 0) == 0) {
        const size_t prefix = m_packets.size();
        size_t index = 0;
        while (!m_stop) {
            nestegg_packet* packet = nullptr;
            if (nestegg_read_packet(m_context, &packet) != 1) {
                nestegg_free_packet(packet);
                break;
            }
            if (packet == nullptr) continue;
            if (!KeepsForReplay(packet) || index++ < prefix || !m_packets.push_back(packet))
                nestegg_free_packet(packet);
        }
    }
    m_passLength = FirstPassLength();
    m_loopLength = m_passLength;
}

// From the first block to the file's end when that covers every packet; otherwise to the highest
// packet time plus the mean distance between packets of the track that paces playback (a file
// whose blocks start late does not wait that long between passes). Never so short that a pass
// takes less than kShortestPassPerPacket per packet.
uint64_t WebMParser::FirstPassLength() {
    uint64_t highest = 0;
    for (nestegg_packet* packet : m_packets) {
        uint64_t time = TimestampOf(packet);
        if (time > highest) highest = time;
    }
    const int pacing = m_videoTrack != -1 && m_videoQueue ? m_videoTrack.load() : m_audioTrack.load();
    const uint64_t duration = GetDuration();
    const uint64_t end = duration > highest ? duration : NestEggFrame::ShiftedTime(highest, MeanPacketDistance(pacing));
    const uint64_t start = GetStartTime();
    const uint64_t length = end > start ? end - start : 0;
    const uint64_t shortest = m_packets.size() * kShortestPassPerPacket;
    return length > shortest ? length : shortest;
}

uint64_t WebMParser::MeanPacketDistance(int track) const {
    uint64_t lowest = UINT64_MAX;
    uint64_t highest = 0;
    uint64_t count = 0;
    for (nestegg_packet* packet : m_packets) {
        unsigned int packetTrack = 0;
        if (nestegg_packet_track(packet, &packetTrack) != 0 || static_cast<int>(packetTrack) != track) continue;
        uint64_t time = TimestampOf(packet);
        if (time < lowest) lowest = time;
        if (time > highest) highest = time;
        ++count;
    }
    return count < 2 ? 0 : (highest - lowest) / (count - 1);
}

void WebMParser::ReplayPhase() {
    uint64_t offset = m_passLength;
    size_t index = 0;
    // A seek performed just before the end of the data has had no packet yet: it is carried
    // out on the replay instead, and so is one to be wrapped around the first pass (see
    // WrappedWithoutDuration). Otherwise a skip target that the first pass did not reach stays,
    // so the next pass is flagged up to it.
    if (m_markerPending || IsSkipTargetBeyondFirstPass()) {
        uint64_t none = kNoSeek;
        m_seekTarget.compare_exchange_strong(none, m_skipTarget);
    }
    m_replayFeedsAudio = PassFeedsAudio();
    // Whether the pass so far has queued a frame: one that queued none (every packet kept is of
    // a track nobody takes, such as the audio of a player without a sink) would go round
    // without end, so the reader rests as at the end of the data instead.
    bool queuedInPass = false;
    while (!m_stop) {
        if (TakeReplaySeek(&offset, &index)) continue;
        TakeReplayAudioSwitch(offset, index);
        if (m_packets.empty()) {
            IdleAtEnd();  // nothing to replay: the queues end until a seek
            continue;
        }
        if (index == m_packets.size()) {
            if (!queuedInPass) IdleAtEnd();
            queuedInPass = false;
            index = 0;
            offset = NestEggFrame::ShiftedTime(offset, m_passLength);
            continue;
        }
        nestegg_packet* packet = m_packets[index++];
        PacketQueue* queue = QueueFor(packet);
        if (queue != nullptr && QueueFrame(queue, packet, false, offset, ReplayQueueBound(queue, offset))) queuedInPass = true;
    }
}

// The audio queue's span holds the reader back: beside it, the video queue has no count limit
// (nor has the subtitle queue), so that no interleaving of the file keeps the audio waiting
// behind pictures. When the replays bring no audio frame (the audio track has no blocks, or its
// decoder was refused and its queue closed), or
// their audio times do not move on (a pass of no length; passes so far out, after a seek to the
// far end of the timeline, that their times stand at the largest), nothing would hold the reader
// back and the replays, which never end, would fill the queues without end: a replayed frame then
// waits while its queue holds as many as the pass has packets, no more than reading the file
// once queues.
uint32_t WebMParser::ReplayQueueBound(const PacketQueue* queue, uint64_t offset) const {
    const uint64_t pass = m_passLength;
    const bool timesMoveOn = pass != 0 && offset <= UINT64_MAX - pass && offset + pass <= UINT64_MAX - pass;
    // A closed audio queue (its decoder refused) discards what comes and holds nothing back.
    const bool audioHolds = m_replayFeedsAudio && m_audioQueue && !m_audioQueue->IsClosed();
    if (audioHolds && timesMoveOn && queue != nullptr) return CountLimit::kUnlimited;
    return static_cast<uint32_t>(
        std::clamp<size_t>(m_packets.size(), kVideoPacketsWithoutAudio, CountLimit::kUnlimited - 1));
}

// Whether some packet of the pass goes to the audio queue, as the audio track now stands.
bool WebMParser::PassFeedsAudio() {
    PacketQueue* audio = GetAudioQueue();
    if (audio == nullptr) return false;
    for (nestegg_packet* packet : m_packets)
        if (QueueFor(packet) == audio) return true;
    return false;
}

// A seek during the replay restarts the pass that holds the target from its start, with
// markers first and the packets before the target flagged, as a seek in the file would.
bool WebMParser::TakeReplaySeek(uint64_t* offset, size_t* index) {
    const uint64_t target = WrappedWithoutDuration(m_seekTarget.exchange(kNoSeek));
    if (target == kNoSeek) return false;
    const uint64_t start = GetStartTime();
    const uint64_t sinceStart = target > start ? target - start : 0;
    *offset = m_passLength == 0 ? 0 : sinceStart / m_passLength * m_passLength;
    *index = 0;
    FlushQueues();
    EndAudioSwitch();
    m_markerPending = true;
    m_skipTarget = target;
    return true;
}

// A switch of the audio track during the replay queues the new track's packets from the start of
// the pass that holds its time up to where the replay stands, then the replay goes on.
void WebMParser::TakeReplayAudioSwitch(uint64_t offset, size_t index) {
    const uint64_t target = m_audioSwitchTarget.exchange(kNoSeek);
    if (target == kNoSeek) return;
    m_replayFeedsAudio = PassFeedsAudio();
    PacketQueue* audio = GetAudioQueue();
    if (audio == nullptr) return;
    m_switchTarget = target;
    m_switchMarkerPending = true;
    if (m_passLength == 0 || m_packets.empty()) return;
    uint64_t passOffset = target / m_passLength * m_passLength;
    for (size_t i = 0; !m_stop && !IsRequestPending() && (passOffset < offset || (passOffset == offset && i < index));) {
        if (i == m_packets.size()) {
            i = 0;
            passOffset = NestEggFrame::ShiftedTime(passOffset, m_passLength);
            continue;
        }
        nestegg_packet* packet = m_packets[i++];
        if (QueueFor(packet) == audio) QueueFrame(audio, packet, false, passOffset, ReplayQueueBound(audio, passOffset));
    }
}
