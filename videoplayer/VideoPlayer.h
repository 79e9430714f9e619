// VideoPlayer: the object a script creates to play one video. It owns the playback controller,
// holds counted references to the input stream and the optional audio sink, and is driven by
// the host's tick pump: every tick advances the controller, turns what changed into script
// callbacks and writes the current picture into the script's texture. When the last reference
// goes, the controller is torn down on a thread of its own (VideoPlayerDeleter).
//
// Threads: main thread only (construction, every script call, OnTick, destruction; debug builds
// assert it): the thread whose script made it. Script calls from another thread raise
// RuntimeError (VideoPlayerScript) and a tick on another thread is skipped, in every build. The player
// holds no lock of its own; it reaches the workers only through the controller, except for the
// video output queue's lock, which it holds while it writes the current picture.
//
// The host object adapter (RootRefLockWR<VideoPlayer>) supplies the IRoot operations.
#pragma once

#include <atomic>
#include <cstdint>

#include "ExposedCallResult.h"
#include "ILumTextureRes.h"
#include "IRoot.h"
#include "IVideoContainerParser.h"
#include "IVireStream.h"
#include "Metadata.h"
#include "ThreadChecker.h"
#include "TimerResolution.h"
#include "VireClassInfo.h"
#include "VireEvents.h"
#include "VireScriptCallback.h"
#include "VireWeak.h"

class StreamClaim;
class SubtitleCues;
class VideoController;
struct IAudioSinkExposed;
struct PlaybackStatistics;
struct VideoFrame;

// The status of a player operation: the components' error codes, or an explicit message that
// takes precedence. All zero and no message means success.
struct VideoPlayerResult {
    PlaybackErrors errors;
    const char* message = nullptr;

    bool HasCodes() const { return errors.container != 0 || errors.audio != 0 || errors.video != 0; }
    bool Succeeded() const { return !HasCodes() && message == nullptr; }
};

// What get_video_info reports: named integers and texts (static strings), filled in the order
// they are set.
struct VideoInfo {
    static constexpr uint32_t kCapacity = 7;
    struct Entry {
        const char* name;
        int32_t value;
        const char* text;  // null: the entry is the integer
    };

    void Set(const char* name, int32_t value) {
        if (count < kCapacity) entries[count++] = Entry{name, value, nullptr};
    }
    void Set(const char* name, const char* text) {
        if (count < kCapacity) entries[count++] = Entry{name, 0, text};
    }

    Entry entries[kCapacity] = {};
    uint32_t count = 0;
};

inline constexpr Ve::IID kIID_VideoPlayer("VideoPlayer");

class VideoPlayer : public INotify, public IVireEvents, public ScriptThreadBound {
public:
    static constexpr uint64_t kNoTimestamp = ~uint64_t{0};

    // The class description; the script side adds members, methods and signatures before it
    // builds the script type.
    static ClassInfo& ClassDescription();

    VideoPlayer();
    ~VideoPlayer();
    VideoPlayer(const VideoPlayer&) = delete;
    VideoPlayer& operator=(const VideoPlayer&) = delete;

    // The next tick writes the current picture again.
    bool OnNotify(void* argument) override;
    // Runs Tick, holding a reference on the player so that a callback may drop the script's last one.
    void OnTick(uint64_t timestamp) override;

    // Starts playing `stream` (a new controller replaces the running one, which is destroyed at
    // once); fails with a value error and changes nothing when the stream is null or another
    // live player reads it. A stream a destroyed player still reads is read once it is given up.
    ExposedCallResult Initialize(IVireStream* stream, IAudioSinkExposed* audioSink, uint32_t audioTrack, bool looped);
    VideoPlayerResult Tick();

    int32_t GetState();
    bool IsPaused();
    uint64_t GetMediaTime();
    uint64_t GetDuration();
    uint64_t GetStartTime();
    uint64_t GetDownloadedMediaTime();
    // The timestamp of the picture last written to a texture; 0 before the first.
    uint64_t GetPictureTime();
    void Pause();
    void Resume();
    void Seek(uint64_t target);
    VideoPlayerResult GetVideoInfo(VideoInfo& info);
    // The file's tracks (get_tracks) with the ones the player decodes; fails as GetVideoInfo does
    // before the metadata is parsed. The list stays valid until the next Initialize.
    struct TrackList {
        const TrackDescription* tracks = nullptr;
        uint32_t count = 0;
        SelectedTracks played;
    };
    VideoPlayerResult GetTracks(TrackList& list);
    // `index` among the file's subtitle tracks, -1 for none: a value error below -1, and once
    // the metadata is parsed for an index past the subtitle tracks.
    ExposedCallResult SelectSubtitleTrack(int32_t index);
    // `index` among the file's audio tracks, -1 for none, from the current media time (see
    // VideoController::SelectAudioTrack): fails as GetVideoInfo does before the metadata is
    // parsed, with a value error for an index out of range.
    VideoPlayerResult SelectAudioTrack(int32_t index, ExposedCallResult& refusal);
    // The texts of the selected track's cues that the picture on screen (the media time before
    // the first picture, and after a seek until the next one) falls in; null without a controller.
    const SubtitleCues* GetCurrentSubtitles() const;
    // Counted since the last Initialize; all 0 without a controller.
    PlaybackStatistics GetPlaybackStatistics();
    VideoPlayerResult GetLastError() const { return m_error; }
    static const char* ErrorText(const VideoPlayerResult& result);

    // Texture output.
    void ClearTextures();
    void SetBgraTexture(ILumTextureRes* texture);
    ILumTextureRes* GetBgraTexture() const { return m_bgraTexture.Get(); }

    IAudioSinkExposed* GetAudioSink() const { return m_audioSink; }

private:
    friend class VideoPlayerScript;  // the member table names the fields the host reads

    struct PictureSize {
        int32_t width;
        int32_t height;
    };

    // What get_video_info tells of the picture on screen: that of the newest one the player has
    // seen, kept when the controller lets it go (at the end, say).
    struct ShownPicture {
        bool seen = false;
        uint32_t width = 0;
        uint32_t height = 0;
        YuvLayout layout;
        YuvMatrix matrix = YuvMatrix::Bt601;
        YuvRange range = YuvRange::Limited;
    };

    // Without a controller, or one whose parser could not be made, the player behaves as if
    // it had never been initialized.
    bool HasParser() const;
    // Null, with the reason, unless the parser has published the metadata.
    IVideoContainerParser* ParsedMetadata(VideoPlayerResult& reason);
    void ReplaceController(VideoController* controller);
    void ReportStateChange();
    // The most on_loop calls one tick makes.
    static constexpr uint32_t kMostLoopCallsPerTick = 64;
    void ReportLoopWraps();
    void ReportSubtitleChange();
    uint64_t SubtitleTime();
    void RunTextureStep();
    bool ReadCurrentPicture(PictureSize& size, uint64_t& timestamp);
    void NoteShownPicture(const VideoFrame& picture);
    static void SetVideoInfo(const VideoMetadata& metadata, const ShownPicture& picture, VideoInfo& info);
    bool TextureNeedsReplacing(const PictureSize& picture);
    void RequestTexture(const PictureSize& picture);
    void WriteCurrentPicture();
    bool WritePicture(ILumTextureRes& texture, const VideoFrame& picture);
    void CountPresented(const VideoFrame& picture);
    void HoldTimerResolutionWhilePlaying();

    VideoController* m_video = nullptr;
    IVireStream* m_stream = nullptr;
    StreamClaim* m_streamClaim = nullptr;  // the controller's stream
    IAudioSinkExposed* m_audioSink = nullptr;
    VireWeakRef<ILumTextureRes> m_bgraTexture;
    uint64_t m_lastFrameTimestamp = kNoTimestamp;
    // Pictures written to a texture since Initialize, each once however often it is rewritten.
    uint32_t m_presentedPictures = 0;
    uint64_t m_lastPresentedTimestamp = kNoTimestamp;
    ShownPicture m_shownPicture;  // since Initialize
    // A picture has been written since the last Initialize or seek: subtitles follow it.
    bool m_presentedSinceSeek = false;
    int32_t m_lastState = -1;
    bool m_reportStartingState = false;
    VideoPlayerResult m_error;
    // Held from the start of playback to its end (DONE), except while paused.
    TimerResolution m_timerResolution;
    VP_THREAD_CHECKER(m_mainThread);

public:
    // Script callbacks; the host reads and writes them in place through the member table.
    VireScriptCallback m_onStateChange;
    VireScriptCallback m_onError;
    VireScriptCallback m_onCreateTextures;
    VireScriptCallback m_onLoop;
    VireScriptCallback m_onSubtitleChange;
};
