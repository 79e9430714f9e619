// The WebM demuxer. Its read thread opens the stream with nestegg, publishes the metadata of
// one video and one audio track, and splits the blocks into a video and an audio packet queue;
// it also performs seeks and, in loop mode, replays the retained blocks pass after pass.
//
// Threads: the interface operations run on the main thread (Stop and the destructor on the
// thread that tears the controller down); ReadThread makes every nestegg call and every stream
// read; decoder threads take frames from the queues. Values shared between them are atomic or
// guarded by the two registered mutexes.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "FrameQueue.h"
#include "IEncodedFrame.h"
#include "IVideoContainerParser.h"
#include "Metadata.h"
#include "NOXMemory.h"
#include "NoxMutex.h"
#include "NoxThread.h"
#include "Semaphore.h"
#include "TrackableContainer.h"
#include "nestegg.h"

class INoxStream;

class WebMParser final : public IVideoContainerParser {
public:
    using PacketQueue = FrameQueue<IEncodedFrame>;

    static constexpr int64_t kAudioQueueSpan = 30000000000;  // ns
    static constexpr uint64_t kNoSeek = UINT64_MAX;
    // A seek the stream cannot carry out is tried this many times, 1 ms apart, then given up.
    static constexpr uint32_t kSeekAttempts = 100;

    // Returns once ReadThread holds the metadata mutex (or could not be started: then the error
    // is MetadataUnreadable and the metadata stays empty).
    WebMParser(INoxStream* stream, uint32_t wantedTracks, int audioTrackIndex, bool looped);
    ~WebMParser() override;
    WebMParser(const WebMParser&) = delete;
    WebMParser& operator=(const WebMParser&) = delete;

    bool IsMetadataReady() override;
    const VideoMetadata* GetVideoMetadata() override;
    const AudioMetadata* GetAudioMetadata() override;
    void Stop() override;
    uint64_t GetDuration() override;
    uint64_t GetStartTime() override;
    uint64_t GetDownloadedMediaTime() override;
    void Seek(uint64_t target) override;
    PacketQueue* GetAudioQueue() override;
    PacketQueue* GetVideoQueue() override;
    PacketQueue* GetSubtitleQueue() override;
    int GetError() override;
    uint32_t GetTrackCount() override;
    const TrackDescription* GetTracks() override;
    SelectedTracks GetSelectedTracks() override;
    uint32_t GetAudioTrackCount() override;
    bool SelectAudioTrack(int32_t ordinal, uint64_t readFrom) override;
    uint64_t GetLoopLength() override { return m_loopLength; }

private:
    // Open phase.
    void ReadThread();
    void ReadThreadRefused();
    void WaitForOpenPhase();
    bool OpenPhase();
    int SelectTrack(int kind, int n);
    void PopulateVideoMetadata(int track);
    void PopulateAudioMetadata(int track);
    // What the codec timing finds wrong is logged for the played track only: the other audio
    // tracks are filled as choices, and a track is noted once.
    enum class TimingNotes { Logged, Quiet };
    void FillAudioMetadata(int track, AudioMetadata& metadata, const char* dataTag, TimingNotes notes);
    void CopyCodecData(int track, AudioMetadata& metadata, const char* dataTag);
    void CopyCodecPrivate(unsigned int track, CodecInitializationData& target);
    void UseCodecTiming(AudioMetadata& audio, uint32_t containerRate, TimingNotes notes);
    void DescribeAudioChoices();
    void DescribeTracks();
    void DescribeTrack(unsigned int track, TrackDescription& description);

    // Reading phase.
    void ReadingPhase();
    bool PerformPendingSeek();
    void PerformPendingAudioSwitch();
    bool IsRequestPending() const;
    void NoteRead(nestegg_packet* packet);
    void CatchUp(nestegg_packet* packet);
    void PushSwitchMarkerIfPending(uint64_t time);
    void EndAudioSwitch();
    void TakeReplayAudioSwitch(uint64_t offset, size_t index);
    void GiveUpSeek(uint64_t target);
    unsigned int SeekTrack() const;
    bool SkipDamage();
    void NoteMissingData();
    void IdleAtEnd();
    void HandlePacket(nestegg_packet* packet);
    PacketQueue* QueueFor(nestegg_packet* packet);
    bool KeepsForReplay(nestegg_packet* packet);
    bool Retain(nestegg_packet* packet);
    void SetDownloadedMediaTime(uint64_t time);
    void NoteBlockTime(uint64_t time, bool played);

    // What a read packet and a replayed one share: markers, the before-target flag, the frame.
    // Whether the frame went into the queue (a finished queue, or a seek or switch asked for
    // meanwhile, leaves it out).
    bool QueueFrame(PacketQueue* queue, nestegg_packet* packet, bool ownsPacket, uint64_t offset,
                    uint32_t atMost = CountLimit::kUnlimited);
    void PushMarkersIfPending(uint64_t time);
    bool IsSkipTargetBeyondFirstPass();
    uint64_t WrappedWithoutDuration(uint64_t target);
    bool IsBeforeSkipTarget(uint64_t time);
    const char* FrameTag(const PacketQueue* queue) const;

    // Loop replay.
    void CompleteRetainedPass();
    uint64_t FirstPassLength();
    uint64_t MeanPacketDistance(int track) const;
    void ReplayPhase();
    uint32_t ReplayQueueBound(const PacketQueue* queue, uint64_t offset) const;
    bool PassFeedsAudio();
    bool TakeReplaySeek(uint64_t* offset, size_t* index);

    void FinishQueues();
    void FlushQueues();

    // Both queues' locks, taken as Seek takes them: while they are held, no seek request can
    // come in between a look at m_seekTarget and what is done to the queues because of it.
    struct QueueLocks {
        std::optional<ScopedLock> audio;
        std::optional<ScopedLock> video;
        std::optional<ScopedLock> subtitles;
    };
    void LockQueues(QueueLocks& locks);

    VideoMetadata m_videoMetadata;
    AudioMetadata m_audioMetadata;
    std::atomic<bool> m_metadataReady{false};
    NoxMutex m_metadataMutex{0, "WebMParser", "m_metadataMutex"};
    Semaphore m_startedSemaphore;  // the read thread holds m_metadataMutex (or will never run)
    Semaphore m_wake;  // a seek request or the stop, for a reader idle at the end
    NoxMutex m_downloadedMediaTimeMutex{100, "WebMParser", "m_downloadedMediaTimeMutex"};
    NoxTrackedPtr<PacketQueue> m_audioQueue;
    NoxTrackedPtr<PacketQueue> m_videoQueue;
    NoxTrackedPtr<PacketQueue> m_subtitleQueue;
    nestegg* m_context = nullptr;
    INoxStream* m_stream;
    std::atomic<int32_t> m_videoTrack{-1};
    std::atomic<int32_t> m_audioTrack{-1};
    int32_t m_audioTrackIndex;
    std::atomic<bool> m_stop{false};
    bool m_loop;
    NoxThread m_readThread;
    std::atomic<int32_t> m_error{ContainerErrorNone};
    uint32_t m_wantedTracks;
    std::atomic<uint64_t> m_duration{0};  // as the Segment states it
    // The earliest first block of the played tracks and of all tracks, and the latest block,
    // read so far.
    std::atomic<uint64_t> m_startTime{kNoSeek};
    std::atomic<uint64_t> m_fileStartTime{kNoSeek};
    std::atomic<uint64_t> m_latestBlockTime{0};
    uint64_t m_downloadedMediaTime = 0;
    std::atomic<uint64_t> m_seekTarget{kNoSeek};
    // A switch of the audio track asks the reader to read the new track again from this time.
    std::atomic<uint64_t> m_audioSwitchTarget{kNoSeek};
    TrackableVector<nestegg_packet*> m_packets{"WebMParser::m_packets"};
    // Written by ReadThread before m_metadataReady, read-only after it.
    TrackableVector<TrackDescription> m_trackList{"WebMParser::m_trackList"};
    // Which tracks' blocks go to the subtitle queue: those whose cues can be shown.
    bool m_readsSubtitles[MediaLimits::kMaxListedTracks] = {};
    bool m_anySubtitles = false;
    // Each audio track's position in the track list and metadata, in track order.
    TrackableVector<int32_t> m_audioChoiceTracks{"WebMParser::m_audioChoiceTracks"};
    TrackableVector<AudioMetadata> m_audioChoices{"WebMParser::m_audioChoices"};

    // ReadThread only. The skip target and the marker flag live across turns; the retained
    // packets stay one clean pass of the file only while nothing interrupts the first reading.
    uint64_t m_skipTarget = kNoSeek;
    bool m_markerPending = false;
    bool m_retaining = true;
    bool m_seekPerformed = false;  // the blocks read since then do not tell where the file starts
    uint64_t m_lastSeekTarget = 0;
    uint64_t m_passLength = 0;
    // Reader thread: whether the replayed pass brings the audio queue frames (ReplayQueueBound).
    bool m_replayFeedsAudio = false;
    std::atomic<uint64_t> m_loopLength{0};  // m_passLength, for the main thread
    // Reading has ended (the end of the data, or damage with no Cluster after it) until a seek
    // is performed; a seek that cannot be performed counts its attempts.
    bool m_atEnd = false;
    bool m_missingDataNoted = false;
    uint32_t m_seekAttempts = 0;
    // The next frame for each queue follows damaged data that was skipped.
    bool m_videoGap = false;
    bool m_audioGap = false;
    // The last packet read in order (its track and time): after a switch of the audio track the
    // reader reads the new track's packets again up to it (catching up), then on as before.
    bool m_haveLastRead = false;
    unsigned int m_lastReadTrack = 0;
    uint64_t m_lastReadTime = 0;
    bool m_catchingUp = false;
    uint64_t m_switchTarget = kNoSeek;
    bool m_switchMarkerPending = false;
};
