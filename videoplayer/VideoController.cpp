#include "VideoController.h"

#include <algorithm>

#include "AudioTime.h"
#include "ComponentFactories.h"
#include "FrameQueue.h"
#include "ModuleLog.h"
#include "NoxMutex.h"
#include "VideoPlayerStatistics.h"

namespace {

// Time spent in FINISHING_BUFFERING, so that playback does not stutter into buffering again.
constexpr uint64_t kFollowUpPauseNs = 2000000000;
// With audio, the video decoder may drop pictures older than this before converting them.
constexpr uint64_t kSkipMarginNs = 50000000;
// The PCM output queue runs low below this many frames; the video output queue when empty.
constexpr uint32_t kLowAudioFrames = 10;
constexpr uint32_t kLowVideoPictures = 1;
// Without audio, the video output queue runs low when it holds no picture beyond the one on
// screen: that picture stays queued, so a starved decoder never empties the queue, and the clock
// would otherwise run on past the pictures still to come. (With audio, late pictures are skipped.)
constexpr uint32_t kLowVideoPicturesWithoutAudio = 2;
constexpr uint64_t kNsPerMs = 1000000;
// How far ahead of the media time a picture may be shown: half a tick, but never more than this.
constexpr uint64_t kMostLookaheadNs = 25 * kNsPerMs;
// Sound that starts this much later than the playback position gets a lead-in on the wall clock
// (a codec's delay puts it a few ms apart from the pictures in most files).
constexpr uint64_t kLeadInMarginNs = 20 * kNsPerMs;

uint64_t SkipThreshold(uint64_t mediaTime) { return mediaTime < kSkipMarginNs ? 0 : mediaTime - kSkipMarginNs; }

template <class T>
bool RunsLow(FrameQueue<T>& queue, uint32_t lowMark) {
    ScopedLock lock(queue.GetMutex());
    return !queue.IsFinished() && queue.GetCount() < lowMark;
}

// Half a tick, at most 25 ms: a picture is then shown at the tick nearest its time.
uint64_t PresentationLookahead(uint64_t tickInterval) { return std::min(tickInterval / 2, kMostLookaheadNs); }

// How one release step ends for the picture at the front of the video output queue.
enum class FrontRelease { Kept, Released, PassedOver };

// Removes the front picture when its successor is due by `dueBy` too, or when it is the last
// picture of a finished stream, its own time `mediaTime` has come and it was already the
// current picture at an earlier step (so the texture output has shown it once). The queue's
// lock is held across the whole step because the decoder may flush the queue at any moment,
// which would hand the peeked pictures back to its pool. When the front stays, `current` names
// it; a removed picture that was never current at an earlier step was passed over unseen.
FrontRelease ReleaseFrontIfDue(FrameQueue<VideoFrame>& queue, uint64_t mediaTime, uint64_t dueBy,
                               CurrentPicture& current) {
    ScopedLock lock(queue.GetMutex());
    // Goes back to the decoder's pool before the lock is dropped: the conversion stage, woken
    // by the space it leaves, must find it there rather than make another picture.
    FramePtr<VideoFrame> released;
    const VideoFrame* front = queue.Peek(0);
    if (front == nullptr) return FrontRelease::Kept;
    const CurrentPicture previous = current;
    current = CurrentPicture{front, front->timestamp};
    if (front->timestamp > dueBy) return FrontRelease::Kept;
    const VideoFrame* next = queue.Peek(1);
    const bool successorDue = next != nullptr && next->timestamp <= dueBy;
    const bool lastOfFinishedStream =
        next == nullptr && queue.IsFinished() && previous == current && front->timestamp <= mediaTime;
    if (!successorDue && !lastOfFinishedStream) return FrontRelease::Kept;
    released = queue.TakeFront();
    const bool wasShown = previous == current;
    current = CurrentPicture{};
    if (!released) return FrontRelease::Kept;
    return wasShown ? FrontRelease::Released : FrontRelease::PassedOver;
}

}  // namespace

VideoController::VideoController(IAudioSink* audioSink, INoxStream* stream, int audioTrackIndex, bool looped)
    : m_audioSink(audioSink), m_switchableSink(audioSink), m_looped(looped) {
    PauseMediaClock();
    const uint32_t wantedTracks = audioSink != nullptr ? (WantAudioTrack | WantVideoTrack) : WantVideoTrack;
    m_parser.reset(TheComponentFactories().createParser(stream, wantedTracks, audioTrackIndex, looped));
    // Without a parser (it could not be allocated) there is nothing to play.
    m_state = m_parser ? State::PARSING_METADATA : State::DONE;
}

VideoController::~VideoController() {
    tmTaskletZone zone(2, VideoPlayerStatistics::destructorTime.GetName());
    NoxStatisticsStopwatch stopwatch(VideoPlayerStatistics::destructorTime);
    // Closed, not merely finished: a seek marker still on its way would let a decoder flush a
    // finished queue open again, and the sink or the conversion thread would then wait for good.
    if (m_audioDecoder) m_audioDecoder->GetFrameQueue()->Close();
    if (m_videoDecoder) m_videoDecoder->GetFrameQueue()->Close();
    // Stopping a sink that a newer player has taken over changes nothing; the pauses held on it
    // go with the sink.
    if (m_audioSink != nullptr) m_audioSink->Stop(this);
    m_sinkPauses = 0;
    if (m_parser) m_parser->Stop();
    m_audioDecoder.reset();
    m_refusedAudioDecoder.reset();
    m_videoDecoder.reset();
    m_refusedVideoDecoder.reset();
    m_parser.reset();
}

void VideoController::Update() {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    KeepsSink();
    m_tickInterval.OnTick();
    WrapSeekOnceLoopLengthIsKnown();
    bool runNextStep = true;
    while (runNextStep) {
        switch (m_state) {
            case State::PARSING_METADATA: runNextStep = UpdateParsingMetadata(); break;
            case State::INITIAL_BUFFERING: runNextStep = UpdateInitialBuffering(); break;
            case State::PLAYING: runNextStep = UpdatePlaying(); break;
            case State::BUFFERING: runNextStep = UpdateBuffering(); break;
            case State::FINISHING_BUFFERING: runNextStep = UpdateFinishingBuffering(); break;
            case State::UNINITIALIZED:
            case State::DONE: runNextStep = false; break;
        }
    }
}

// A file that could not be opened ends here; damage met once the metadata is out (the reader
// may be there before the first update) still leaves what was read before it to play. The error
// is read first: the reader may publish the metadata and meet damage between the two reads.
bool VideoController::UpdateParsingMetadata() {
    const int error = m_parser->GetError();
    if (!m_parser->IsMetadataReady()) {
        if (error != 0) m_state = State::DONE;
        return false;
    }
    CreateDecoders();
    if (!m_audioDecoder && m_audioSink != nullptr) MoveClockFromSinkToWallClock();
    m_state = State::INITIAL_BUFFERING;
    m_stateTimer.Start();
    if (m_hasPendingSeek) {
        m_hasPendingSeek = false;
        CarryOutSeek(m_pendingSeek);
    }
    return true;
}

void VideoController::CreateDecoders() {
    const ComponentFactories& factories = TheComponentFactories();
    FrameQueue<IEncodedFrame>* videoPackets = m_parser->GetVideoQueue();
    FrameQueue<IEncodedFrame>* audioPackets = m_parser->GetAudioQueue();
    // Nobody reads the packets of a refused track. Closing its queue lets the reader discard them
    // instead of waiting on a full queue, and keeps the flushes of later seeks from reopening it.
    if (videoPackets != nullptr)
        CreateDecoder(factories.createVideoDecoder, m_parser->GetVideoMetadata(), videoPackets, m_videoDecoder,
                      m_refusedVideoDecoder, m_videoRefusal);
    if (audioPackets != nullptr) {
        CreateDecoder(factories.createAudioDecoder, m_parser->GetAudioMetadata(), audioPackets, m_audioDecoder,
                      m_refusedAudioDecoder, m_audioRefusal);
        // The video packets alone now hold the reader back, as in media without audio.
        if (!m_audioDecoder && videoPackets != nullptr)
            videoPackets->SetCountLimit(IVideoContainerParser::kVideoPacketsWithoutAudio);
    }
}

// A track whose codec the module does not decode is reported as unsupported; one whose decoder
// fails at once reports that decoder's error. Either way the other track plays on.
template <class Decoder, class Metadata>
void VideoController::CreateDecoder(Decoder* (*factory)(const Metadata*, FrameQueue<IEncodedFrame>*),
                                    const Metadata* metadata, FrameQueue<IEncodedFrame>* packets,
                                    NoxTrackedPtr<Decoder>& active, NoxTrackedPtr<Decoder>& refused, int& error) {
    active.reset(factory(metadata, packets));
    if (active && active->GetError() != CodecErrorNone) {
        error = active->GetError();
        refused = std::move(active);
    } else if (!active && metadata->codec == 0) {
        error = CodecUnsupported;  // otherwise the decoder could not be had: nothing to report
    }
    if (!active) packets->Close();
}

// Without an audio decoder the sink has nothing to play, and a sink taken over plays for
// another player: the wall clock takes over as the media clock, with the same pauses.
void VideoController::MoveClockFromSinkToWallClock() {
    const int32_t pauses = m_sinkPauses;
    while (m_sinkPauses > 0) ResumeMediaClock();
    m_audioSink = nullptr;
    for (int32_t i = 0; i < pauses; ++i) PauseMediaClock();
}

// False once a newer player has started the sink this controller started (it is let go then).
bool VideoController::KeepsSink() {
    if (m_audioSink == nullptr) return false;
    if (!m_sinkStarted || m_audioSink->IsOwnedBy(this)) return true;
    LoseSink();
    return false;
}

// Plays on without sound from where the clock stood: the audio decoder's output is closed, so
// that it no longer holds the reader back, and the wall clock runs on from the last position read
// (after a seek, from the target, once buffering ends).
void VideoController::LoseSink() {
    LogModuleLine("VideoController: the audio sink was taken over by another player; playing on without sound");
    m_switchableSink = nullptr;
    if (m_audioDecoder) m_audioDecoder->GetFrameQueue()->Close();
    if (m_leadInUntil != 0) m_lastSinkPosition = m_baseTime + m_clock.GetElapsed();
    DropLeadIn();
    MoveClockFromSinkToWallClock();
    if (m_state == State::INITIAL_BUFFERING) return;
    m_baseTime = m_lastSinkPosition;
    m_clock.Start();
}

bool VideoController::UpdateInitialBuffering() {
    // After a seek the sink must find the target's time marker first, not audio from before it.
    if (m_audioDecoder && !m_audioDecoder->HasTakenUpLatestSeek()) return false;
    if (!AreOutputsFull() || !IsDemuxerAhead()) return false;
    AddStateTimeTo(VideoPlayerStatistics::initialBuffering);
    m_state = State::PLAYING;
    // Playback starts at the first block at once, not at 0 (a clip cut from a stream starts late).
    m_baseTime = std::max(m_baseTime, m_parser->GetStartTime());
    // Asked before the sink starts: its worker takes the marker off the queue at once.
    const uint64_t soundStart = FirstSoundTime();
    StartMediaClock();
    BeginLeadInIfSoundStartsLater(soundStart);
    ResumeMediaClock();
    return true;
}

// The time marker that leads the audio output, or 0 without one (or without a sink).
uint64_t VideoController::FirstSoundTime() {
    uint64_t soundStart = 0;
    if (!KeepsSink() || !PeekFrontTimeMarker(*m_audioDecoder->GetFrameQueue(), soundStart)) return 0;
    return soundStart;
}

// Pictures before the first sound (a sound track that starts later): the wall clock runs from
// the playback position until the sound's first time marker, with the sink held paused by a
// pause of the lead-in's own (taken before the sink is ever resumed, so that nothing plays
// early); then the sink, whose clock stands at that marker, takes over without a jump. The
// wall clock holds the media clock's other pauses meanwhile.
void VideoController::BeginLeadInIfSoundStartsLater(uint64_t soundStart) {
    if (!m_videoDecoder || !KeepsSink() || soundStart <= m_baseTime + kLeadInMarginNs) return;
    const int32_t otherPauses = m_sinkPauses;
    m_audioSink->Pause(this);
    ++m_sinkPauses;
    m_leadInUntil = soundStart;
    while (m_clock.GetPauseDepth() > 0) m_clock.Resume();
    for (int32_t i = 0; i < otherPauses; ++i) m_clock.Pause();
    m_clock.Start();
}

void VideoController::EndLeadIn() {
    if (m_leadInUntil == 0) return;
    m_leadInUntil = 0;
    m_audioSink->Resume(this);
    --m_sinkPauses;
}

// The lead-in ends with the sound it led in to (the sink let go, the track switched): its pause
// goes back to the sink, and the wall clock's copies of the media clock's other pauses go, so
// that the sink holds them all as without a lead-in.
void VideoController::DropLeadIn() {
    if (m_leadInUntil == 0) return;
    EndLeadIn();
    while (m_clock.GetPauseDepth() > 0) m_clock.Resume();
}

bool VideoController::AreOutputsFull() {
    if (m_audioDecoder && !m_audioDecoder->GetFrameQueue()->IsFull()) return false;
    if (m_videoDecoder && !m_videoDecoder->GetFrameQueue()->IsFull()) return false;
    return true;
}

// The reader is ahead when the audio packets span their limit, or else the video packets reach
// theirs (finished queues count as full). A queue closed for a refused codec always counts as
// full, so while any decoder reads packets only the queues being read are asked.
// Without any decoder (no track of a kind asked for, or none that can be decoded) nothing is
// read for playback, so nothing is waited for: playback ends at once.
bool VideoController::IsDemuxerAhead() {
    if (!m_audioDecoder && !m_videoDecoder) return true;
    FrameQueue<IEncodedFrame>* audioPackets = m_audioDecoder ? m_parser->GetAudioQueue() : nullptr;
    FrameQueue<IEncodedFrame>* videoPackets = m_videoDecoder ? m_parser->GetVideoQueue() : nullptr;
    return (audioPackets != nullptr && audioPackets->IsFull()) ||
           (videoPackets != nullptr && videoPackets->IsFull());
}

// Starts the media clock from the current position; it stays paused until resumed.
void VideoController::StartMediaClock() {
    if (KeepsSink()) {
        m_audioSink->Start(this, m_sinkPauses, m_parser->GetAudioMetadata(), m_audioDecoder->GetFrameQueue());
        m_sinkStarted = true;
    } else {
        m_clock.Start();
    }
}

bool VideoController::UpdatePlaying() {
    // While the player is paused the picture stays, and neither the end nor buffering is decided.
    if (m_paused) return false;
    const uint64_t mediaTime = GetMediaTime();
    if (m_videoDecoder && m_audioDecoder) m_videoDecoder->SetSkipThreshold(SkipThreshold(mediaTime));
    ReleaseDuePictures(mediaTime);
    CountLoopWraps(mediaTime);
    if (IsPlaybackFinished()) {
        m_state = State::DONE;
        m_playedToDone = true;
        m_endTime = mediaTime;  // the media time stands from here on, at the end at most
        LogModuleLine("VideoController: playback is finished");
        return false;
    }
    if (QueuesRunLow()) {
        LogModuleLine("VideoController: starting buffering because audio/video queues are running low on frames");
        m_state = State::BUFFERING;
        PauseMediaClock();
        m_stateTimer.Start();
    }
    return false;
}

bool VideoController::UpdateBuffering() {
    ReleaseDuePictures(GetMediaTime());
    if (QueuesRunLow()) return false;
    m_state = State::FINISHING_BUFFERING;
    AddStateTimeTo(VideoPlayerStatistics::buffering);
    m_stateTimer.Start();
    LogModuleLine("VideoController: starting buffering followup pause");
    return true;
}

bool VideoController::UpdateFinishingBuffering() {
    ReleaseDuePictures(GetMediaTime());
    if (m_stateTimer.GetElapsed() < kFollowUpPauseNs) return false;
    m_state = State::PLAYING;
    ResumeMediaClock();
    LogModuleLine("VideoController: resuming playback after buffering");
    return true;
}

void VideoController::ReleaseDuePictures(uint64_t mediaTime) {
    if (!m_videoDecoder) return;
    FrameQueue<VideoFrame>& pictures = *m_videoDecoder->GetFrameQueue();
    const uint64_t lookahead = PresentationLookahead(m_tickInterval.GetInterval());
    const uint64_t dueBy = mediaTime > UINT64_MAX - lookahead ? UINT64_MAX : mediaTime + lookahead;
    for (;;) {
        const FrontRelease outcome = ReleaseFrontIfDue(pictures, mediaTime, dueBy, m_currentPicture);
        if (outcome == FrontRelease::Kept) return;
        if (outcome == FrontRelease::PassedOver) ++m_passedOverPictures;
    }
}

// The length of a pass while looping (0 before the reader has measured it); 0 without loop mode,
// whatever a parser reports.
uint64_t VideoController::LoopLength() { return m_looped ? m_parser->GetLoopLength() : 0; }

// Which pass a time lies in: the passes follow one another from the file's start, which a clip
// cut from a stream has at 60 s or an hour, not at 0.
uint64_t VideoController::PassOf(uint64_t time, uint64_t loopLength) {
    const uint64_t start = m_parser->GetStartTime();
    return time > start ? (time - start) / loopLength : 0;
}

// A seek takes the media time back into the first pass (the target wraps around the duration):
// that is no wrap, and the next pass boundary counts again.
void VideoController::CountLoopWraps(uint64_t mediaTime) {
    const uint64_t length = LoopLength();
    if (length == 0) return;
    const uint64_t pass = PassOf(mediaTime, length);
    if (pass > m_loopPass) {
        const uint64_t wraps = pass - m_loopPass;
        m_loopWraps = wraps > UINT32_MAX - m_loopWraps ? UINT32_MAX : m_loopWraps + static_cast<uint32_t>(wraps);
    }
    m_loopPass = pass;
}

int32_t VideoController::GetSubtitleTrack() {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    const TrackDescription* tracks = m_parser->GetTracks();
    const uint32_t count = tracks != nullptr ? m_parser->GetTrackCount() : 0;
    int32_t seen = 0;
    for (uint32_t i = 0; i < count && m_subtitleOrdinal >= 0; ++i) {
        if (tracks[i].kind != TrackKind::Subtitles) continue;
        if (seen++ == m_subtitleOrdinal) return static_cast<int32_t>(i);
    }
    return -1;
}

uint32_t VideoController::GetSubtitleTrackCount() {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    const TrackDescription* tracks = m_parser->GetTracks();
    const uint32_t count = tracks != nullptr ? m_parser->GetTrackCount() : 0;
    uint32_t subtitles = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (tracks[i].kind == TrackKind::Subtitles) ++subtitles;
    return subtitles;
}

bool VideoController::UpdateSubtitles(uint64_t time) {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    TakeReadCues();
    return m_subtitles.Update(time, GetSubtitleTrack());
}

// Every readable subtitle track's cues are kept, so that another track can be selected at any
// moment without reading the file again.
void VideoController::TakeReadCues() {
    FrameQueue<IEncodedFrame>* cues = m_parser->GetSubtitleQueue();
    const TrackDescription* tracks = m_parser->GetTracks();
    if (cues == nullptr || tracks == nullptr) return;
    const uint32_t count = m_parser->GetTrackCount();
    for (FramePtr<IEncodedFrame> block = cues->TakeFront(); block; block = cues->TakeFront()) {
        const uint32_t track = block->GetTrack();
        if (block->IsMarker() || track >= count) continue;
        m_subtitles.Add(*block, static_cast<int32_t>(track), SubtitleCues::FormatOf(tracks[track].codec));
    }
}

uint32_t VideoController::TakeLoopWraps() {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    const uint32_t wraps = m_loopWraps;
    m_loopWraps = 0;
    return wraps;
}

bool VideoController::QueuesRunLow() {
    const uint32_t lowPictures = m_audioDecoder ? kLowVideoPictures : kLowVideoPicturesWithoutAudio;
    if (m_videoDecoder && RunsLow(*m_videoDecoder->GetFrameQueue(), lowPictures)) return true;
    if (m_audioDecoder && RunsLow(*m_audioDecoder->GetFrameQueue(), kLowAudioFrames)) return true;
    return false;
}

// Finished once every picture has left a finished video queue (when there is one) and the sink,
// if any, has played its last sample.
bool VideoController::IsPlaybackFinished() {
    if (m_videoDecoder) {
        FrameQueue<VideoFrame>& pictures = *m_videoDecoder->GetFrameQueue();
        ScopedLock lock(pictures.GetMutex());
        if (pictures.GetCount() > 0 || !pictures.IsFinished()) return false;
    }
    return m_audioSink == nullptr || m_audioSink->IsFinished();
}

void VideoController::AddStateTimeTo(NoxStaticStatisticsEntry& entry) {
    entry.Add(static_cast<double>(m_stateTimer.GetElapsed() / kNsPerMs));
}

uint64_t VideoController::GetMediaTime() {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    if (m_state == State::INITIAL_BUFFERING) return std::max(m_baseTime, m_parser->GetStartTime());
    if (m_playedToDone) return m_endTime;
    return AtMostTheEnd(ClockTime());
}

uint64_t VideoController::ClockTime() {
    // The sink's time markers carry the seek position already.
    if (KeepsSink()) {
        if (m_leadInUntil != 0) {
            const uint64_t leadIn = m_baseTime + m_clock.GetElapsed();
            if (leadIn < m_leadInUntil) return leadIn;
            EndLeadIn();
        }
        m_lastSinkPosition = m_audioSink->GetPosition();
        return m_lastSinkPosition;
    }
    const uint64_t elapsed = m_clock.GetElapsed();
    return elapsed > ~uint64_t{0} - m_baseTime ? ~uint64_t{0} : m_baseTime + elapsed;
}

// Sound that lasts past the file's end (a codec's padding) does not carry the media time past it,
// so that it never runs back when the player is done. A looped file's passes go on beyond it.
uint64_t VideoController::AtMostTheEnd(uint64_t time) {
    if (m_looped || !m_parser) return time;
    const uint64_t duration = m_parser->GetDuration();
    return duration != 0 ? std::min(time, duration) : time;
}

void VideoController::Pause() {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    if (m_paused) return;
    m_paused = true;
    PauseMediaClock();
}

void VideoController::Resume() {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    if (!m_paused) return;
    m_paused = false;
    ResumeMediaClock();
}

// The latest seek wins: one made before the metadata is kept until the decoders exist, and one
// made while the player still buffers for the last replaces it. After the end the player plays
// again from the target.
void VideoController::Seek(uint64_t target) {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    switch (m_state) {
        case State::PARSING_METADATA:
            m_pendingSeek = target;
            m_hasPendingSeek = true;
            return;
        case State::UNINITIALIZED: return;
        case State::DONE:
            if (!m_playedToDone) return;  // nothing was ever played: there is nothing to seek in
            break;
        default: break;
    }
    CarryOutSeek(target);
}

void VideoController::CarryOutSeek(uint64_t target) {
    EndLeadIn();
    // Every other state holds the clock paused already.
    if (m_state == State::PLAYING || m_state == State::DONE) PauseMediaClock();
    m_playedToDone = false;
    target = ClampSeekTarget(target);
    m_baseTime = target;
    // A seek is no wrap: the passes count on from the target's.
    const uint64_t loopLength = LoopLength();
    if (loopLength != 0) m_loopPass = PassOf(target, loopLength);
    m_seekAwaitsLoopLength = m_looped && loopLength == 0 && m_parser->GetDuration() == 0;
    // The audio output is flushed before the parser is told: once it is, its reader may seek and
    // the audio decoder may take the seek marker and deliver from the target at once, and a flush
    // then would throw away the first audio and its time marker. The video decoder tells stale
    // pictures by the input's flushes, which the parser's Seek makes, so its stale pictures are
    // discarded after them (those it may already have made from the target stay). The decoders
    // flush again when the seek markers reach them, for what was still on its way.
    if (m_audioDecoder) m_audioDecoder->GetFrameQueue()->Flush();
    m_parser->Seek(target);
    // A decoder that refilled the output from the old input meanwhile and waits for room drops
    // that frame now and moves on to the seek's marker.
    if (m_audioDecoder) m_audioDecoder->GetFrameQueue()->WakeProducer();
    // m_stateTimer keeps running: the next initial-buffering figure covers the time since the
    // last buffering phase began.
    m_state = State::INITIAL_BUFFERING;
    m_currentPicture = CurrentPicture{};
    if (m_videoDecoder) m_videoDecoder->DiscardPicturesFromBeforeSeek();
    // The reader reads the cues again from the Cluster where it lands.
    m_subtitles.Clear();
}

bool VideoController::SelectAudioTrack(int32_t ordinal) {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    if (m_switchableSink == nullptr || m_state == State::DONE)
        return m_parser->SelectAudioTrack(ordinal, IVideoContainerParser::kNoReread);
    // Before the decoders are made they are made for the new track.
    if (m_state == State::PARSING_METADATA) return m_parser->SelectAudioTrack(ordinal, m_baseTime);
    if (!m_parser->IsMetadataReady()) return false;
    const uint64_t target = GetMediaTime();
    // The buffering states hold the clock paused already.
    if (m_state == State::PLAYING) PauseMediaClock();
    StopAudio();
    m_parser->SelectAudioTrack(ordinal, target);
    // Buffers the new track's sound from the clock's time; the pictures stay as they are.
    m_baseTime = target;
    m_state = State::INITIAL_BUFFERING;
    StartAudio();
    return true;
}

// The sink lets go of the old track's frames (its device output is reset) before the decoder
// that made them is destroyed; the pauses this controller holds stay counted for the restart.
void VideoController::StopAudio() {
    DropLeadIn();  // it led in to the old track's sound
    if (m_audioSink != nullptr && m_sinkStarted) m_audioSink->Stop(this);
    m_sinkStarted = false;
    m_audioDecoder.reset();
    m_refusedAudioDecoder.reset();
    m_audioRefusal = CodecErrorNone;
}

void VideoController::StartAudio() {
    FrameQueue<IEncodedFrame>* audioPackets = m_parser->GetAudioQueue();
    if (audioPackets != nullptr)
        CreateDecoder(TheComponentFactories().createAudioDecoder, m_parser->GetAudioMetadata(), audioPackets,
                      m_audioDecoder, m_refusedAudioDecoder, m_audioRefusal);
    if (FrameQueue<IEncodedFrame>* videoPackets = m_parser->GetVideoQueue())
        videoPackets->SetCountLimit(m_audioDecoder ? CountLimit::kUnlimited
                                                   : IVideoContainerParser::kVideoPacketsWithoutAudio);
    if (m_audioDecoder && m_audioSink == nullptr) MoveClockFromWallClockToSink(m_switchableSink);
    if (!m_audioDecoder && m_audioSink != nullptr) MoveClockFromSinkToWallClock();
}

// The wall clock's pauses become the sink's (counted until the sink is started with them).
void VideoController::MoveClockFromWallClockToSink(IAudioSink* sink) {
    const int32_t pauses = m_clock.GetPauseDepth();
    for (int32_t i = 0; i < pauses; ++i) m_clock.Resume();
    m_audioSink = sink;
    for (int32_t i = 0; i < pauses; ++i) PauseMediaClock();
}

// On the file's own timeline: a target before its first block lands there, one past its end
// at the end (looped: wraps around the stretch from the first block to the end). Without a known
// duration (a live stream) only the start bounds it; looped, it wraps around the first pass once
// the reader has measured that pass.
uint64_t VideoController::ClampSeekTarget(uint64_t target) {
    const uint64_t start = m_parser->GetStartTime();
    if (target < start) return start;
    const uint64_t duration = m_parser->GetDuration();
    if (duration == 0) {
        const uint64_t loopLength = LoopLength();
        return loopLength == 0 ? target : IVideoContainerParser::WrapIntoFirstPass(target, start, loopLength);
    }
    if (target < duration) return target;
    if (!m_looped || duration <= start) return duration;
    return IVideoContainerParser::WrapIntoFirstPass(target, start, duration - start);
}

// A seek in a looped file without a Duration, made before the first pass was measured, kept its
// target as it was; the reader wraps it once it knows the pass (its replays would otherwise stand
// at the far end of the timeline), and so does the media time here.
void VideoController::WrapSeekOnceLoopLengthIsKnown() {
    if (!m_seekAwaitsLoopLength) return;
    const uint64_t loopLength = m_parser->GetLoopLength();
    if (loopLength == 0) return;
    m_seekAwaitsLoopLength = false;
    m_baseTime = ClampSeekTarget(m_baseTime);
    m_loopPass = PassOf(m_baseTime, loopLength);
}

PlaybackStatistics VideoController::GetStatistics() {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    PlaybackStatistics statistics;
    if (!m_videoDecoder) return statistics;
    const VideoDecoderCounts counts = m_videoDecoder->GetCounts();
    statistics.parsed = counts.parsed;
    statistics.decoded = counts.decoded;
    statistics.dropped = counts.skipped + m_passedOverPictures;
    statistics.corrupted = counts.corrupted;
    return statistics;
}

PlaybackErrors VideoController::GetErrors() {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    PlaybackErrors errors;
    if (m_parser) errors.container = m_parser->GetError();
    errors.audio = m_audioRefusal != CodecErrorNone ? m_audioRefusal : m_audioDecoder ? m_audioDecoder->GetError() : 0;
    errors.video = m_videoRefusal != CodecErrorNone ? m_videoRefusal : m_videoDecoder ? m_videoDecoder->GetError() : 0;
    return errors;
}

bool VideoController::DecodesVideo() {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    if (m_state == State::PARSING_METADATA) return m_parser->GetVideoMetadata()->codec != VideoCodecNone;
    return m_videoDecoder != nullptr;
}

bool VideoController::DecodesAudio() {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    if (m_state == State::PARSING_METADATA) return m_parser->GetAudioMetadata()->codec != AudioCodecNone;
    return m_audioDecoder != nullptr;
}

bool VideoController::HasPicturesToCome() {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    if (!m_videoDecoder) return false;
    FrameQueue<VideoFrame>& pictures = *m_videoDecoder->GetFrameQueue();
    ScopedLock lock(pictures.GetMutex());
    return !pictures.IsFinished() || pictures.GetCount() > 1;
}

VideoFrame* VideoController::GetCurrentFrame() {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    if (m_state < State::PLAYING || !m_videoDecoder) return nullptr;
    return m_videoDecoder->GetFrameQueue()->Peek(0);
}

NoxMutex* VideoController::GetCurrentFrameMutex() {
    return m_videoDecoder ? &m_videoDecoder->GetFrameQueue()->GetMutex() : nullptr;
}

void VideoController::PauseMediaClock() {
    if (m_audioSink != nullptr) {
        m_audioSink->Pause(this);
        ++m_sinkPauses;
        if (m_leadInUntil != 0) m_clock.Pause();
    } else {
        m_clock.Pause();
    }
}

void VideoController::ResumeMediaClock() {
    if (m_audioSink != nullptr) {
        m_audioSink->Resume(this);
        --m_sinkPauses;
        if (m_leadInUntil != 0) m_clock.Resume();
    } else {
        m_clock.Resume();
    }
}
