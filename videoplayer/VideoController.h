// VideoController runs one playback: it owns the container parser and the two decoders, keeps
// the media clock (the audio sink's position while a sink plays, otherwise a wall clock of its
// own), and advances the playback state machine once per host tick.
//
// Threads: everything except destruction runs on the host's main thread, which also built the
// controller; the controller takes no lock of its own and reaches the worker threads only
// through queue, sink and parser operations that are safe against them (debug builds assert the
// thread). Destruction joins every component's threads and may run on another thread (normally a
// teardown thread).
//
// The sink may be taken over by a newer player that starts it (see IAudioSink): the controller
// then plays on without sound, on its own wall clock from the position it last read.
//
// The media clock's pause depth always equals the number of these that hold: the state is one
// of the buffering states (PARSING_METADATA, INITIAL_BUFFERING, BUFFERING, FINISHING_BUFFERING,
// or DONE reached straight from PARSING_METADATA); the player has paused. So the clock runs
// exactly while playing and not paused.
#pragma once

#include <cstdint>

#include "IAudioDecoder.h"
#include "IAudioSink.h"
#include "IVideoContainerParser.h"
#include "IVideoDecoder.h"
#include "Metadata.h"
#include "NOXMemory.h"
#include "PlayerState.h"
#include "Stopwatch.h"
#include "SubtitleCues.h"
#include "ThreadChecker.h"
#include "TickInterval.h"
#include "VireDiagnostics.h"

class INoxStream;
class NoxMutex;

// Which picture was current: its record and timestamp (a pooled record may come back later
// holding another picture).
struct CurrentPicture {
    const VideoFrame* frame = nullptr;
    uint64_t timestamp = 0;
    bool operator==(const CurrentPicture& other) const {
        return frame == other.frame && timestamp == other.timestamp;
    }
};

// Picture counts of one playback (VideoPlayer.get_playback_statistics). `presented` is the
// texture output's to fill: the controller does not see the texture.
struct PlaybackStatistics {
    uint32_t parsed = 0;     // video blocks handed to the decoder
    uint32_t decoded = 0;    // pictures the decoder produced
    uint32_t presented = 0;  // pictures written to the texture
    uint32_t dropped = 0;    // decoded, never presented: skipped as late, or passed over at release
    uint32_t corrupted = 0;  // lost to decode errors or discarded after damage
};

class VideoController {
public:
    // Borrows the sink and the stream; both must outlive the controller. Ends in
    // PARSING_METADATA, or in DONE when the parser cannot be created.
    VideoController(IAudioSink* audioSink, INoxStream* stream, int audioTrackIndex, bool looped);
    ~VideoController();
    VideoController(const VideoController&) = delete;
    VideoController& operator=(const VideoController&) = delete;

    // One step of the state machine; never waits and never allocates.
    void Update();

    State GetState() const { return m_state; }
    uint64_t GetMediaTime();
    void Pause();
    void Resume();
    bool IsPaused() const { return m_paused; }
    // In any state once the metadata is read (one made before is kept until then; one after an
    // end reached without playing is ignored); a newer seek replaces one still buffering. The
    // decoders' output queues are emptied. A target before the first block lands at it, one past
    // the duration at the end (looped: wraps around the stretch from the first block to the end).
    void Seek(uint64_t target);
    // Plays the `ordinal`-th audio track (-1: none) from the current media time, once the
    // metadata is parsed (false before). The old track's decoder and sink run stop at once, so
    // no sample of it is heard after the switch; the file is then read again from the Cluster
    // before that time, as for a seek, and the sink starts with the new track's format when
    // buffering ends. The picture on screen stays meanwhile. Without a sink only the choice
    // is noted.
    bool SelectAudioTrack(int32_t ordinal);
    PlaybackErrors GetErrors();
    // All 0 without a video decoder; `presented` is always 0 here.
    PlaybackStatistics GetStatistics();
    // The picture to show (it stays queued), or null before playback or without a video decoder.
    VideoFrame* GetCurrentFrame();
    // The lock that keeps the current picture in place (the video output queue's): while it is
    // held, the decoder cannot flush the picture back into its pool. Null without a video decoder.
    NoxMutex* GetCurrentFrameMutex();
    // Null only when the parser could not be created.
    IVideoContainerParser* GetParser() { return m_parser.get(); }

    // Whether the selected track of each kind is decoded: its decoder runs (before the decoders
    // are made, whether its codec is one the module decodes).
    bool DecodesVideo();
    bool DecodesAudio();
    // Whether a picture after the current one may still come: false without video, and once the
    // decoder's finished output holds at most the picture on screen.
    bool HasPicturesToCome();
    // In loop mode: how many times the media time has passed into a later pass of the file since
    // the last call (the player's on_loop); 0 otherwise.
    uint32_t TakeLoopWraps();

    // Subtitles: the selected track as an index among the file's subtitle tracks (-1 none; one
    // beyond them selects none too), and the list position of that track (-1 for none, or before
    // the metadata is parsed).
    void SelectSubtitleTrack(int32_t ordinal) { m_subtitleOrdinal = ordinal; }
    int32_t GetSubtitleTrack();
    uint32_t GetSubtitleTrackCount();
    // Takes the cues the reader has read since the last call and makes the selected track's
    // current list that of the cues whose interval holds `time`; true when the list changed.
    bool UpdateSubtitles(uint64_t time);
    const SubtitleCues& GetSubtitles() const { return m_subtitles; }

    // The wall clock's pause depth, for tests of the pause bookkeeping.
    int32_t GetClockPauseDepth() const { return m_clock.GetPauseDepth(); }

private:
    // Each runs the step of its state and tells whether the next state's step runs at once.
    bool UpdateParsingMetadata();
    bool UpdateInitialBuffering();
    bool UpdatePlaying();
    bool UpdateBuffering();
    bool UpdateFinishingBuffering();

    void CreateDecoders();
    template <class Decoder, class Metadata>
    void CreateDecoder(Decoder* (*factory)(const Metadata*, FrameQueue<IEncodedFrame>*), const Metadata* metadata,
                       FrameQueue<IEncodedFrame>* packets, NoxTrackedPtr<Decoder>& active,
                       NoxTrackedPtr<Decoder>& refused, int& error);
    void MoveClockFromSinkToWallClock();
    void MoveClockFromWallClockToSink(IAudioSink* sink);
    void StopAudio();
    void StartAudio();
    bool KeepsSink();
    void LoseSink();
    void CarryOutSeek(uint64_t target);
    uint64_t ClampSeekTarget(uint64_t target);
    void WrapSeekOnceLoopLengthIsKnown();
    bool AreOutputsFull();
    bool IsDemuxerAhead();
    void StartMediaClock();
    uint64_t FirstSoundTime();
    void BeginLeadInIfSoundStartsLater(uint64_t soundStart);
    void EndLeadIn();
    void DropLeadIn();
    uint64_t ClockTime();
    uint64_t AtMostTheEnd(uint64_t time);
    void ReleaseDuePictures(uint64_t mediaTime);
    uint64_t LoopLength();
    uint64_t PassOf(uint64_t time, uint64_t loopLength);
    void CountLoopWraps(uint64_t mediaTime);
    void TakeReadCues();
    bool QueuesRunLow();
    bool IsPlaybackFinished();
    void AddStateTimeTo(NoxStaticStatisticsEntry& entry);

    void PauseMediaClock();
    void ResumeMediaClock();

    State m_state = State::UNINITIALIZED;
    Stopwatch m_stateTimer;
    NoxTrackedPtr<IVideoContainerParser> m_parser;
    NoxTrackedPtr<IVideoDecoder> m_videoDecoder;
    NoxTrackedPtr<IAudioDecoder> m_audioDecoder;
    // A decoder that failed as it was made is kept out of playback (and destroyed with the
    // others); its error, or CodecUnsupported for a track no decoder takes, stays reported.
    NoxTrackedPtr<IVideoDecoder> m_refusedVideoDecoder;
    NoxTrackedPtr<IAudioDecoder> m_refusedAudioDecoder;
    int m_videoRefusal = CodecErrorNone;
    int m_audioRefusal = CodecErrorNone;
    IAudioSink* m_audioSink = nullptr;
    // The sink given at construction while no newer player has taken it over: the media clock
    // again once an audio track is selected after none.
    IAudioSink* m_switchableSink = nullptr;
    bool m_looped = false;
    Stopwatch m_clock;
    uint64_t m_baseTime = 0;
    bool m_paused = false;
    // A seek made before the metadata was read, carried out once the decoders exist.
    bool m_hasPendingSeek = false;
    uint64_t m_pendingSeek = 0;
    // DONE after playing: the media time stands at m_endTime, and a seek plays again.
    bool m_playedToDone = false;
    uint64_t m_endTime = 0;
    // While the pictures play before the sound starts: the sound's first time, on the wall clock
    // (0: no lead-in). The sink holds one pause of the lead-in's own meanwhile.
    uint64_t m_leadInUntil = 0;
    // Pauses this controller holds on m_audioSink (the sink counts them only while this
    // controller owns it); they go with the sink when the controller lets go of it.
    int32_t m_sinkPauses = 0;
    bool m_sinkStarted = false;
    uint64_t m_lastSinkPosition = 0;  // the media time last read from the sink
    VP_THREAD_CHECKER(m_mainThread);
    // The picture that stayed current at the last release step; the last picture of a stream
    // leaves only once it has been current for a step.
    CurrentPicture m_currentPicture;
    // Measured at every Update: the current picture is the newest one due by the media time plus
    // half a tick, so that each picture is shown at the tick nearest its time.
    TickInterval m_tickInterval;
    uint32_t m_passedOverPictures = 0;
    // The pass of a looped file that the media time was last in, and the wraps not yet taken.
    uint64_t m_loopPass = 0;
    uint32_t m_loopWraps = 0;
    // The latest seek's target still waits to be wrapped around the first pass (see
    // WrapSeekOnceLoopLengthIsKnown).
    bool m_seekAwaitsLoopLength = false;
    SubtitleCues m_subtitles;
    int32_t m_subtitleOrdinal = -1;
};
