#include "VideoPlayer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "IAudioSink.h"
#include "ModuleLog.h"
#include "IAudioSinkExposed.h"
#include "NOXMemory.h"
#include "NoxMutex.h"
#include "StreamClaim.h"
#include "VideoController.h"
#include "VideoPlayerDeleter.h"

namespace {

constexpr int32_t kPlaying = static_cast<int32_t>(State::PLAYING);

// A counted reference for one scope: whatever a callback does meanwhile, the object stays.
class HeldReference {
public:
    explicit HeldReference(IRoot& object) : m_object(object) { m_object.AddRef(); }
    ~HeldReference() { m_object.Release(); }
    HeldReference(const HeldReference&) = delete;
    HeldReference& operator=(const HeldReference&) = delete;

private:
    IRoot& m_object;
};

// Takes a reference on `next` before letting go of the one held in `slot`.
template <class T>
void ReplaceReference(T*& slot, T* next) {
    if (next != nullptr) next->AddRef();
    T* previous = slot;
    slot = next;
    if (previous != nullptr) previous->Release();
}

const char* ContainerErrorText(int code) {
    switch (code) {
        case MetadataUnreadable: return "video stream is invalid (could not read metadata)";
        case StreamCorrupt: return "video stream is corrupt";
        default: return "unexpected error";
    }
}

// Errors that playback survives: damaged data that the parser skipped or ended the data at,
// and a track that cannot be decoded while the other one plays on. After any other error the
// player reports nothing further.
bool PlaybackGoesOn(const PlaybackErrors& errors) {
    auto survivable = [](int code) {
        return code == CodecErrorNone || code == CodecUnsupported || code == CodecThreadStartFailed;
    };
    return (errors.container == ContainerErrorNone || errors.container == StreamCorrupt) &&
           survivable(errors.audio) && survivable(errors.video);
}

const char* CodecErrorText(int code, const char* unsupported) {
    return code == CodecUnsupported ? unsupported : "unexpected error";
}

}  // namespace

ClassInfo& VideoPlayer::ClassDescription() {
    static const Ve::InterfaceEntry interfaces[] = {
        {&kIID_IRoot, 0}, {&kIID_VideoPlayer, 0}, {&kIID_IRoot, 0}, {&kIID_VideoPlayer, 0}, {nullptr, 0},
    };
    static ClassInfo info{Ve::Clsid("_videoplayer", "VideoPlayer"),
                          kIID_VideoPlayer,
                          "",
                          interfaces,
                          nullptr,
                          nullptr,
                          {0, 0, 0},
                          nullptr,
                          0,
                          {}};
    return info;
}

VideoPlayer::VideoPlayer() { VeOS->RegisterEventListener(this, 0); }

VideoPlayer::~VideoPlayer() {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    VeOS->UnregisterEventListener(this, 0);
    VideoController* controller = m_video;
    m_video = nullptr;
    StreamClaim* claim = m_streamClaim;
    m_streamClaim = nullptr;
    if (claim != nullptr) claim->Abandon();
    VideoPlayerDeleter::DeferDestroy(controller, m_stream, m_audioSink, claim);
    m_onSubtitleChange.Clear();
    m_onLoop.Clear();
    m_onCreateTextures.Clear();
    m_onError.Clear();
    m_onStateChange.Clear();
    m_bgraTexture.Assign(nullptr);
    ReplaceReference<IAudioSinkExposed>(m_audioSink, nullptr);
    ReplaceReference<IVireStream>(m_stream, nullptr);
}

bool VideoPlayer::OnNotify(void* /*argument*/) {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    m_lastFrameTimestamp = kNoTimestamp;
    return true;
}

void VideoPlayer::OnTick(uint64_t /*timestamp*/) {
    if (!TicksOnScriptThread("VideoPlayer: ticked on a thread other than the one that made it; such ticks are skipped"))
        return;
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    HeldReference self(*this);
    Tick();
    HoldTimerResolutionWhilePlaying();
}

void VideoPlayer::HoldTimerResolutionWhilePlaying() {
    const int32_t state = GetState();
    m_timerResolution.Hold(state != static_cast<int32_t>(State::UNINITIALIZED) &&
                           state != static_cast<int32_t>(State::DONE) && !IsPaused());
}

ExposedCallResult VideoPlayer::Initialize(IVireStream* stream, IAudioSinkExposed* audioSink, uint32_t audioTrack,
                                          bool looped) {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    if (stream == nullptr) return ExposedCallResult{ScriptErrorValue, "need a valid stream"};
    if (StreamClaim::IsReadByAnother(stream->GetNoxStream(), this))
        return ExposedCallResult{ScriptErrorValue, "stream is in use by another player"};
    // Two readers must never share one stream: the running controller goes first, and the new
    // reader starts the stream again from its beginning (StreamClaim).
    ReplaceController(nullptr);
    StreamClaim::GiveUp(m_streamClaim);
    m_streamClaim = StreamClaim::Make(stream->GetNoxStream(), this);
    IAudioSink* output = dynamic_cast<IAudioSink*>(audioSink);
    if (m_streamClaim != nullptr)
        ReplaceController(NOX_NEW(VideoController, "VideoPlayer.m_video", output, m_streamClaim,
                                  static_cast<int>(audioTrack), looped));
    m_reportStartingState = true;
    m_presentedPictures = 0;
    m_lastPresentedTimestamp = kNoTimestamp;
    m_shownPicture = ShownPicture{};
    m_presentedSinceSeek = false;
    ReplaceReference(m_stream, stream);
    ReplaceReference(m_audioSink, audioSink);
    return ExposedCallResult{};
}

void VideoPlayer::ReplaceController(VideoController* controller) {
    VideoController* previous = m_video;
    m_video = controller;
    NoxDeleteTracked(previous);
}

VideoPlayerResult VideoPlayer::Tick() {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    if (m_video == nullptr) return VideoPlayerResult{{}, "video player is not initialized"};
    // A new controller's first state is reported before it is stepped: its reader thread may
    // have read the metadata already, and the script would then never see PARSING_METADATA.
    if (m_reportStartingState) {
        m_reportStartingState = false;
        if (PlaybackGoesOn(m_video->GetErrors())) ReportStateChange();
        if (m_video == nullptr) return VideoPlayerResult{{}, "video player is not initialized"};
    }
    m_video->Update();
    const VideoPlayerResult current{m_video->GetErrors(), nullptr};
    if (current.HasCodes()) {
        if (!m_error.HasCodes()) {
            m_error = current;
            m_onError.Invoke(this);
        }
        if (!PlaybackGoesOn(current.errors) || m_video == nullptr) return current;
    }
    ReportStateChange();
    RunTextureStep();
    ReportSubtitleChange();
    ReportLoopWraps();
    return current;
}

void VideoPlayer::ReportSubtitleChange() {
    if (HasParser() && m_video->UpdateSubtitles(SubtitleTime())) m_onSubtitleChange.Invoke(this);
}

// The picture on screen while pictures go on; the media time before the first, after a seek
// until the next, and once the last picture is on screen (the sound, or the clock, plays on).
uint64_t VideoPlayer::SubtitleTime() {
    if (m_presentedSinceSeek && m_lastPresentedTimestamp != kNoTimestamp && m_video->HasPicturesToCome())
        return m_lastPresentedTimestamp;
    return m_video->GetState() >= State::INITIAL_BUFFERING ? m_video->GetMediaTime() : 0;
}

// Once per wrap, after the picture of the new pass (when due) is in the texture, and at most
// kMostLoopCallsPerTick times a tick: a host that stalled over many passes of a short file would
// otherwise spend its next tick in the callback (a pass of 1 ms and a stall of 10 s are 10,000
// wraps); the wraps beyond are not reported. A callback may start another stream: the wraps of
// the old one are then dropped.
void VideoPlayer::ReportLoopWraps() {
    VideoController* controller = m_video;
    const uint32_t wraps = controller ? controller->TakeLoopWraps() : 0;
    for (uint32_t left = std::min(wraps, kMostLoopCallsPerTick); left > 0 && m_video == controller; --left)
        m_onLoop.Invoke(this);
}

// The state is noted as reported before the callback runs, and read again after it: a change
// the callback makes (a seek, a nested tick) is reported once, in its turn.
void VideoPlayer::ReportStateChange() {
    while (m_video != nullptr) {
        const int32_t state = static_cast<int32_t>(m_video->GetState());
        if (state == m_lastState) return;
        m_lastState = state;
        m_onStateChange.Invoke(this);
    }
}

bool VideoPlayer::HasParser() const { return m_video != nullptr && m_video->GetParser() != nullptr; }

int32_t VideoPlayer::GetState() { return m_video ? static_cast<int32_t>(m_video->GetState()) : 0; }

bool VideoPlayer::IsPaused() { return m_video ? m_video->IsPaused() : false; }

uint64_t VideoPlayer::GetMediaTime() { return m_video ? m_video->GetMediaTime() : 0; }

uint64_t VideoPlayer::GetDuration() { return HasParser() ? m_video->GetParser()->GetDuration() : 0; }

uint64_t VideoPlayer::GetStartTime() { return HasParser() ? m_video->GetParser()->GetStartTime() : 0; }

uint64_t VideoPlayer::GetDownloadedMediaTime() {
    return HasParser() ? m_video->GetParser()->GetDownloadedMediaTime() : 0;
}

uint64_t VideoPlayer::GetPictureTime() {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    return m_lastPresentedTimestamp == kNoTimestamp ? 0 : m_lastPresentedTimestamp;
}

void VideoPlayer::Pause() {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    if (m_video) m_video->Pause();
}

void VideoPlayer::Resume() {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    if (m_video) m_video->Resume();
}

void VideoPlayer::Seek(uint64_t target) {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    if (m_video == nullptr) return;
    const State before = m_video->GetState();
    m_video->Seek(target);
    if (m_video->GetState() != before) m_presentedSinceSeek = false;  // the seek was taken
}

IVideoContainerParser* VideoPlayer::ParsedMetadata(VideoPlayerResult& reason) {
    if (!HasParser()) {
        reason = VideoPlayerResult{{}, "video not initialized"};
        return nullptr;
    }
    IVideoContainerParser* parser = m_video->GetParser();
    if (parser->IsMetadataReady()) return parser;
    reason = VideoPlayerResult{{}, "video information is not yet parsed"};
    return nullptr;
}

VideoPlayerResult VideoPlayer::GetVideoInfo(VideoInfo& info) {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    VideoPlayerResult reason;
    IVideoContainerParser* parser = ParsedMetadata(reason);
    if (parser == nullptr) return reason;
    if (NoxMutex* lock = m_video->GetCurrentFrameMutex()) {
        ScopedLock held(*lock);
        if (const VideoFrame* picture = m_video->GetCurrentFrame()) NoteShownPicture(*picture);
    }
    SetVideoInfo(*parser->GetVideoMetadata(), m_shownPicture, info);
    return VideoPlayerResult{};
}

void VideoPlayer::NoteShownPicture(const VideoFrame& picture) {
    m_shownPicture = ShownPicture{true, picture.width, picture.height, picture.layout, picture.matrix, picture.range};
}

namespace {

const char* ChromaName(const YuvLayout& layout) {
    if (layout.chromaShiftX == 0) return layout.chromaShiftY == 0 ? "444" : "440";
    return layout.chromaShiftY == 0 ? "422" : "420";
}

const char* MatrixName(YuvMatrix matrix) {
    switch (matrix) {
        case YuvMatrix::Bt709: return "bt709";
        case YuvMatrix::Bt2020: return "bt2020";
        case YuvMatrix::Smpte240: return "smpte240";
        case YuvMatrix::Rgb: return "rgb";
        case YuvMatrix::Bt601: break;
    }
    return "bt601";
}

}  // namespace

// The header's size until a picture is out; then the size of the picture on screen (a stream
// may change it) and the picture's layout and colour.
void VideoPlayer::SetVideoInfo(const VideoMetadata& metadata, const ShownPicture& picture, VideoInfo& info) {
    info.Set("width", static_cast<int32_t>(picture.seen ? picture.width : metadata.width));
    info.Set("height", static_cast<int32_t>(picture.seen ? picture.height : metadata.height));
    info.Set("hasAlpha", metadata.hasAlpha ? 1 : 0);
    if (!picture.seen) return;
    info.Set("bitDepth", static_cast<int32_t>(picture.layout.bitDepth));
    info.Set("chroma", ChromaName(picture.layout));
    info.Set("matrix", MatrixName(picture.matrix));
    info.Set("range", picture.range == YuvRange::Full ? "full" : "limited");
}

VideoPlayerResult VideoPlayer::GetTracks(TrackList& list) {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    VideoPlayerResult reason;
    IVideoContainerParser* parser = ParsedMetadata(reason);
    if (parser == nullptr) return reason;
    list.tracks = parser->GetTracks();
    list.count = list.tracks != nullptr ? parser->GetTrackCount() : 0;
    list.played = parser->GetSelectedTracks();
    if (!m_video->DecodesVideo()) list.played.video = -1;
    if (!m_video->DecodesAudio()) list.played.audio = -1;
    const int32_t subtitles = m_video->GetSubtitleTrack();
    if (subtitles >= 0 && SubtitleCues::FormatOf(list.tracks[subtitles].codec) != SubtitleFormat::None)
        list.played.subtitles = subtitles;
    return VideoPlayerResult{};
}

ExposedCallResult VideoPlayer::SelectSubtitleTrack(int32_t index) {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    if (index < -1) return ExposedCallResult{ScriptErrorValue, "subtitle track index out of range"};
    if (!HasParser()) return ExposedCallResult{ScriptErrorValue, "video not initialized"};
    if (m_video->GetParser()->IsMetadataReady() && index >= static_cast<int32_t>(m_video->GetSubtitleTrackCount()))
        return ExposedCallResult{ScriptErrorValue, "subtitle track index out of range"};
    m_video->SelectSubtitleTrack(index);
    return ExposedCallResult{};
}

VideoPlayerResult VideoPlayer::SelectAudioTrack(int32_t index, ExposedCallResult& refusal) {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    VideoPlayerResult reason;
    IVideoContainerParser* parser = ParsedMetadata(reason);
    if (parser == nullptr) return reason;
    if (index < -1 || index >= static_cast<int32_t>(parser->GetAudioTrackCount()) ||
        !m_video->SelectAudioTrack(index))
        refusal = ExposedCallResult{ScriptErrorValue, "audio track index out of range"};
    return VideoPlayerResult{};
}

const SubtitleCues* VideoPlayer::GetCurrentSubtitles() const {
    return HasParser() ? &m_video->GetSubtitles() : nullptr;
}

PlaybackStatistics VideoPlayer::GetPlaybackStatistics() {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    if (m_video == nullptr) return PlaybackStatistics{};
    PlaybackStatistics statistics = m_video->GetStatistics();
    statistics.presented = m_presentedPictures;
    return statistics;
}

const char* VideoPlayer::ErrorText(const VideoPlayerResult& result) {
    if (result.message != nullptr) return result.message;
    if (result.errors.container != 0) return ContainerErrorText(result.errors.container);
    if (result.errors.audio != 0) return CodecErrorText(result.errors.audio, "audio codec is not supported");
    if (result.errors.video != 0) return CodecErrorText(result.errors.video, "video codec is not supported");
    return "";
}

// --- texture output ---

void VideoPlayer::SetBgraTexture(ILumTextureRes* texture) {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    m_bgraTexture.Assign(texture);
    m_lastFrameTimestamp = kNoTimestamp;
}

void VideoPlayer::ClearTextures() {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    ILumTextureRes* texture = m_bgraTexture.Get();
    if (texture == nullptr) return;
    HeldReference held(*texture);
    const int32_t width = texture->GetWidth();
    const int32_t height = texture->GetHeight();
    if (width <= 0 || height <= 0 || width > INT32_MAX / 4) return;
    const uint64_t bytes = uint64_t{static_cast<uint32_t>(width)} * static_cast<uint32_t>(height) * 4;
    if (bytes > SIZE_MAX) return;
    void* zeros = NOXMallocWithTracking(static_cast<size_t>(bytes), "VideoPlayer::ClearTextures", __FILE__, __LINE__);
    if (zeros == nullptr) return;
    std::memset(zeros, 0, static_cast<size_t>(bytes));
    texture->WriteRegion(0, 0, width, height, zeros, width * 4);
    texture->SetAverageColour(0, 0, 0, 0);
    NOXFreeWithTracking(zeros);
}

// Once per new picture from PLAYING on: ask the script for a texture when there is none or it
// does not fit, then write the picture. The output queue's lock is never held across a
// callback, which may seek or start another stream; the picture is taken again afterwards.
void VideoPlayer::RunTextureStep() {
    VP_ASSERT_ON_CREATION_THREAD(m_mainThread);
    if (GetState() < kPlaying) return;
    PictureSize size{};
    uint64_t timestamp = 0;
    if (m_bgraTexture.IsEmpty()) {
        if (!m_onCreateTextures.IsValid() || !ReadCurrentPicture(size, timestamp)) return;
        RequestTexture(size);
        // A texture assigned inside the callback takes this tick's picture.
        if (!m_bgraTexture.IsEmpty()) WriteCurrentPicture();
        return;
    }
    if (!ReadCurrentPicture(size, timestamp) || timestamp == m_lastFrameTimestamp) return;
    if (TextureNeedsReplacing(size)) RequestTexture(size);
    WriteCurrentPicture();
}

bool VideoPlayer::ReadCurrentPicture(PictureSize& size, uint64_t& timestamp) {
    NoxMutex* lock = m_video->GetCurrentFrameMutex();
    if (lock == nullptr) return false;
    ScopedLock held(*lock);
    const VideoFrame* picture = m_video->GetCurrentFrame();
    if (picture == nullptr) return false;
    size = PictureSize{static_cast<int32_t>(picture->width), static_cast<int32_t>(picture->height)};
    timestamp = picture->timestamp;
    NoteShownPicture(*picture);
    return true;
}

bool VideoPlayer::TextureNeedsReplacing(const PictureSize& picture) {
    ILumTextureRes& texture = *m_bgraTexture.Get();
    HeldReference held(texture);
    return !texture.IsValid() || texture.GetWidth() != picture.width || texture.GetHeight() != picture.height;
}

void VideoPlayer::RequestTexture(const PictureSize& picture) {
    m_onCreateTextures.Invoke(this, picture.width, picture.height);
}

// Writes the current picture when the texture fits it, and notes it as handled either way, so
// that a texture that still does not fit is asked for again only with the next picture.
void VideoPlayer::WriteCurrentPicture() {
    if (m_video == nullptr || m_video->GetState() < State::PLAYING) return;
    NoxMutex* lock = m_video->GetCurrentFrameMutex();
    if (lock == nullptr) return;
    ScopedLock held(*lock);
    const VideoFrame* picture = m_video->GetCurrentFrame();
    if (picture == nullptr) return;
    ILumTextureRes* texture = m_bgraTexture.Get();
    if (texture != nullptr && WritePicture(*texture, *picture)) {
        CountPresented(*picture);
        m_presentedSinceSeek = true;
    }
    m_lastFrameTimestamp = picture->timestamp;
}

bool VideoPlayer::WritePicture(ILumTextureRes& texture, const VideoFrame& picture) {
    HeldReference held(texture);
    const auto width = static_cast<int32_t>(picture.width);
    const auto height = static_cast<int32_t>(picture.height);
    if (texture.GetWidth() != width || texture.GetHeight() != height) return false;
    texture.WriteRegion(0, 0, width, height, picture.pixels, width * 4);
    const float* colour = picture.averageColour;
    texture.SetAverageColour(colour[0], colour[1], colour[2], colour[3]);
    return true;
}

// A picture written again (a new texture, a notification) was presented once.
void VideoPlayer::CountPresented(const VideoFrame& picture) {
    if (picture.timestamp == m_lastPresentedTimestamp) return;
    m_lastPresentedTimestamp = picture.timestamp;
    ++m_presentedPictures;
}
