/*
 * Lets scripts drive a VideoPlayer through Python C-API wrappers and tables that describe its
 * methods, signatures and members. A wrapper first turns `self` into a player through PlayerOf,
 * which also checks the thread, then checks and converts its arguments, and only then calls the
 * player, so a refused call leaves the player untouched. Results travel back as new Python
 * objects, while failures come back as null with a script exception set, either by the argument
 * helpers or by RaisePlayerError. InitializeType hangs the tables on VideoPlayer's class
 * description and then builds the script type from it.
 */
#include "VideoPlayerScript.h"

#include <cstdint>
#include <cstring>

#include "IAudioSinkExposed.h"
#include "ScriptArguments.h"
#include "ScriptClass.h"
#include "SubtitleCues.h"
#include "VideoController.h"
#include "VideoPlayer.h"

namespace {

using ScriptArguments::CheckCount;
using ScriptArguments::ExtractHostObject;
using ScriptArguments::ItemOrNull;

const Ve::IID kIID_IVireStream("IVireStream");
// The member table in InitializeType keeps the address of this id for bgra_texture, so it has to
// live as long as the script type; namespace scope ensures that.
const Ve::IID kIID_ILumTextureRes("ILumTextureRes");

// A bgra_texture value is reported as the argument at this position.
constexpr int kAssignedValuePosition = 2;

// Every method and every member with a getter or setter comes here first: the player, on the
// thread that made it.
VideoPlayer* PlayerOf(PyObject* self) {
    // The cast gives null both for an object of another class and for a null result of the
    // unwrapping, so the two cases end in the same TypeError.
    auto* player = dynamic_cast<VideoPlayer*>(VireUnwrapObjectFromPython(self));
    if (player == nullptr) {
        PyErr_SetString(PyExc_TypeError, "expected a _videoplayer.VideoPlayer");
        return nullptr;
    }
    // Wrappers return null straight away when they get no player and set no exception of their
    // own, so a call from a wrong thread relies on this check to report it.
    return ScriptArguments::IsOnScriptThread(*player, "VideoPlayer") ? player : nullptr;
}

// A sink handed to a player belongs to the same script thread.
bool IsSinkOnScriptThread(IAudioSinkExposed* sink) {
    // A player without a sink has no audio output, which is a valid choice, so there is nothing to
    // check.
    if (sink == nullptr) return true;
    // This is a cross-cast from the sink's interface to an unrelated base, so it depends on the
    // sink's real class. A sink that isn't a ScriptThreadBound yields null and is accepted from
    // whichever thread made it.
    const auto* bound = dynamic_cast<const ScriptThreadBound*>(sink);
    return bound == nullptr || ScriptArguments::IsOnScriptThread(*bound, sink->GetClassInfo()->clsid.GetName());
}

// Always returns null, so that a wrapper can report a failed result and leave in one return
// statement. If the exception class itself can't be made, Error has already set an exception, and
// that one is left in place.
PyObject* RaisePlayerError(const VideoPlayerResult& result) {
    if (PyObject* error = VideoPlayerScript::Error()) PyErr_SetString(error, VideoPlayer::ErrorText(result));
    return nullptr;
}

// VideoPlayer(stream, audio_sink=None, audio_stream=0, looped=False)
PyObject* Initialize(PyObject* self, PyObject* args) {
    // One argument is required and three are optional, matching the 4 and 3 in the signature
    // table.
    VideoPlayer* player = PlayerOf(self);
    if (player == nullptr || !CheckCount(args, 1, 3)) return nullptr;
    IVireStream* stream = nullptr;
    IAudioSinkExposed* audioSink = nullptr;
    uint32_t audioTrack = 0;
    bool looped = false;
    // An argument left out is null here, which is how the conversions below know to keep the
    // defaults: VideoPlayer(stream, None, 2) plays track 2 with looped still false.
    PyObject* audioTrackArgument = ItemOrNull(args, 2);
    PyObject* loopedArgument = ItemOrNull(args, 3);
    // The chain stops at the first failure, so the exception raised for that argument isn't
    // overwritten by a later one. The last number in a conversion is the zero-based argument
    // position to report. The sink's thread is checked at the end because the sink must have been
    // extracted first.
    if (!ExtractHostObject(ItemOrNull(args, 0), kIID_IVireStream, 0, stream) ||
        !ExtractHostObject(ItemOrNull(args, 1), kIID_IAudioSinkExposed, 1, audioSink) ||
        (audioTrackArgument && !VireExtractArgumentImpl(audioTrackArgument, audioTrack, 2)) ||
        (loopedArgument && !VireExtractArgumentImpl(loopedArgument, looped, 3)) || !IsSinkOnScriptThread(audioSink))
        return nullptr;
    // The player sees the arguments only after they have all been converted; a bad `looped` value
    // therefore can't leave it half set up.
    return ScriptArguments::ResultOf(player->Initialize(stream, audioSink, audioTrack, looped));
}

// The operation is a template argument rather than a runtime one, so each instantiation is an
// ordinary function with the signature that the method table needs.
template <void (VideoPlayer::*Operation)()>
PyObject* CallWithoutArguments(PyObject* self, PyObject* args) {
    VideoPlayer* player = PlayerOf(self);
    // The player is tested before the count, because a null player means that an exception is
    // already pending.
    if (player == nullptr || !CheckCount(args, 0, 0)) return nullptr;
    (player->*Operation)();
    Py_RETURN_NONE;
}

// The target is unsigned nanoseconds from the start of the video, so 1.5 seconds is 1500000000. No
// comparison with the duration is made here; the value goes to the player as given.
PyObject* Seek(PyObject* self, PyObject* args) {
    VideoPlayer* player = PlayerOf(self);
    uint64_t target = 0;
    if (player == nullptr || !CheckCount(args, 1, 0) || !VireExtractArgumentImpl(ItemOrNull(args, 0), target, 0))
        return nullptr;
    player->Seek(target);
    Py_RETURN_NONE;
}

// Builds a dictionary in which an entry with text becomes a string and one without becomes an
// integer. Returns a new reference, or null with the exception set.
PyObject* DictionaryOf(const VideoInfo& info) {
    PyObject* dictionary = PyDict_New();
    // Testing the dictionary on each pass covers a failed PyDict_New and also ends the loop after
    // a failure in the body, which clears the pointer.
    for (uint32_t i = 0; dictionary != nullptr && i < info.count; ++i) {
        const VideoInfo::Entry& entry = info.entries[i];
        PyObject* key = VirePy_StringFromStringAndSize(entry.name, static_cast<Py_ssize_t>(std::strlen(entry.name)));
        PyObject* value =
            entry.text != nullptr
                ? VirePy_StringFromStringAndSize(entry.text, static_cast<Py_ssize_t>(std::strlen(entry.text)))
                : VirePy_IntFromLong(entry.value);
        // PyDict_SetItem takes references of its own, so the two made above are released below
        // whether or not the entry was stored. Either may be null here, hence the null-tolerant
        // release.
        if (key == nullptr || value == nullptr || PyDict_SetItem(dictionary, key, value) != 0) Py_CLEAR(dictionary);
        Py_XDECREF(key);
        Py_XDECREF(value);
    }
    return dictionary;
}

PyObject* GetVideoInfo(PyObject* self, PyObject* args) {
    VideoPlayer* player = PlayerOf(self);
    if (player == nullptr || !CheckCount(args, 0, 0)) return nullptr;
    VideoInfo info;
    const VideoPlayerResult result = player->GetVideoInfo(info);
    // `info` is read only when the call succeeded; otherwise the script gets a VideoPlayerError
    // carrying the text of the result.
    return result.Succeeded() ? DictionaryOf(info) : RaisePlayerError(result);
}

// Stores `value` (a new reference, or null after a failure) under `key`; false on any failure.
bool SetItem(PyObject* dictionary, const char* key, PyObject* value) {
    // The dictionary holds its own reference once the value is stored, so this one is dropped on
    // both paths. That is what lets callers create the value right inside the argument list
    // without leaking it.
    const bool stored = value != nullptr && PyDict_SetItemString(dictionary, key, value) == 0;
    Py_XDECREF(value);
    return stored;
}

// These strings are what scripts compare against under the key "type", so changing one breaks
// them. A kind without a case of its own is reported as "other" rather than as an error.
const char* TrackTypeName(TrackKind kind) {
    switch (kind) {
        case TrackKind::Video: return "video";
        case TrackKind::Audio: return "audio";
        case TrackKind::Subtitles: return "subtitles";
        default: return "other";
    }
}

// Divided by a frame's duration in nanoseconds, this gives frames per second.
constexpr double kNsPerSecond = 1e9;

// Adds the keys that make sense for one kind only. Subtitle and other tracks get none and still
// count as a success, so scripts must look at "type" before they read these keys.
bool SetKindItems(PyObject* entry, const TrackDescription& track) {
    if (track.kind == TrackKind::Video) {
        if (!SetItem(entry, "width", VirePy_IntFromLong(static_cast<long>(track.width))) ||
            !SetItem(entry, "height", VirePy_IntFromLong(static_cast<long>(track.height))) ||
            !SetItem(entry, "hasAlpha", PyBool_FromLong(track.hasAlpha)))
            return false;
        // A duration of 0 would mean dividing by zero, so the key "frameRate" is left out and
        // scripts must be ready for its absence. A duration of 40000000 ns gives 1e9 / 40000000 =
        // 25.0.
        if (track.defaultDuration != 0 &&
            !SetItem(entry, "frameRate", PyFloat_FromDouble(kNsPerSecond / static_cast<double>(track.defaultDuration))))
            return false;
    }
    if (track.kind == TrackKind::Audio) {
        return SetItem(entry, "channels", VirePy_IntFromLong(static_cast<long>(track.channels))) &&
               SetItem(entry, "sampleRate", VirePy_IntFromLong(static_cast<long>(track.sampleRate)));
    }
    return true;
}

// The && chain creates and stores one value at a time and stops at the first failure, so no
// further value is made while an exception is pending. `played` is passed in because it depends on
// the player's selection, not on the track's description.
PyObject* TrackDictionary(const TrackDescription& track, bool played) {
    PyObject* entry = PyDict_New();
    if (entry == nullptr) return nullptr;
    const bool filled = SetItem(entry, "number", PyLong_FromUnsignedLongLong(track.number)) &&
                        SetItem(entry, "type", VirePy_StringFromString(TrackTypeName(track.kind))) &&
                        SetItem(entry, "codec", VirePy_StringFromString(track.codec)) &&
                        SetItem(entry, "language", VirePy_StringFromString(track.language)) &&
                        SetItem(entry, "name", VirePy_StringFromString(track.name)) &&
                        SetItem(entry, "default", PyBool_FromLong(track.isDefault)) &&
                        SetItem(entry, "forced", PyBool_FromLong(track.forced)) &&
                        SetItem(entry, "played", PyBool_FromLong(played)) && SetKindItems(entry, track);
    // A partly filled dictionary is never handed out: it is released and the caller gets null.
    if (!filled) Py_CLEAR(entry);
    return entry;
}

// `index` is the position in the whole track list, not the track's "number", and the fields of
// `played` are compared on that same basis.
bool IsPlayed(const SelectedTracks& played, int32_t index) {
    return index == played.video || index == played.audio || index == played.subtitles;
}

PyObject* GetTracks(PyObject* self, PyObject* args) {
    VideoPlayer* player = PlayerOf(self);
    if (player == nullptr || !CheckCount(args, 0, 0)) return nullptr;
    VideoPlayer::TrackList list;
    const VideoPlayerResult result = player->GetTracks(list);
    if (!result.Succeeded()) return RaisePlayerError(result);
    // The list starts with null slots, which must all be filled before a script sees it.
    PyObject* tracks = PyList_New(static_cast<Py_ssize_t>(list.count));
    for (uint32_t i = 0; tracks != nullptr && i < list.count; ++i) {
        PyObject* entry = TrackDictionary(list.tracks[i], IsPlayed(list.played, static_cast<int32_t>(i)));
        // Releasing a partly filled list is fine, since its deallocation skips null slots and
        // drops the entries already stored. The cleared pointer then ends the loop.
        if (entry == nullptr) Py_CLEAR(tracks);
        else PyList_SET_ITEM(tracks, static_cast<Py_ssize_t>(i), entry);  // takes the reference
    }
    return tracks;
}

// The index counts subtitle tracks only, unlike the positions in get_tracks: in a file with one
// video, two audio and one subtitle track, the subtitles are at position 3 there but are index 0
// here. It is signed so that -1 can mean none.
PyObject* SelectSubtitleTrack(PyObject* self, PyObject* args) {
    VideoPlayer* player = PlayerOf(self);
    int32_t index = 0;
    if (player == nullptr || !CheckCount(args, 1, 0) || !VireExtractArgumentImpl(ItemOrNull(args, 0), index, 0))
        return nullptr;
    return ScriptArguments::ResultOf(player->SelectSubtitleTrack(index));
}

PyObject* SelectAudioTrack(PyObject* self, PyObject* args) {
    VideoPlayer* player = PlayerOf(self);
    int32_t index = 0;
    if (player == nullptr || !CheckCount(args, 1, 0) || !VireExtractArgumentImpl(ItemOrNull(args, 0), index, 0))
        return nullptr;
    // The call can fail in two ways: a failed result becomes a VideoPlayerError, while `refusal`
    // goes through ResultOf as the outcome of Initialize does. The result is tested first, and
    // `refusal` counts only if it succeeded.
    ExposedCallResult refusal;
    const VideoPlayerResult result = player->SelectAudioTrack(index, refusal);
    if (!result.Succeeded()) return RaisePlayerError(result);
    return ScriptArguments::ResultOf(refusal);
}

// Builds a new list of copied strings on each read, so a list that a script keeps doesn't change
// when the cues do. As a member getter it receives no argument tuple, so there is no count to
// check.
PyObject* GetCurrentSubtitles(PyObject* self) {
    VideoPlayer* player = PlayerOf(self);
    if (player == nullptr) return nullptr;
    const SubtitleCues* cues = player->GetCurrentSubtitles();
    // Without cues the count is 0 and the script gets an empty list, never None. It also keeps the
    // loop from touching the null pointer.
    const uint32_t count = cues != nullptr ? cues->GetCurrentCount() : 0;
    PyObject* texts = PyList_New(static_cast<Py_ssize_t>(count));
    for (uint32_t i = 0; texts != nullptr && i < count; ++i) {
        uint32_t length = 0;
        const char* text = cues->GetCurrentText(i, length);
        // The string is built from the reported length, so the text isn't searched for a
        // terminator.
        PyObject* item = VirePy_StringFromStringAndSize(text, static_cast<Py_ssize_t>(length));
        if (item == nullptr) Py_CLEAR(texts);
        else PyList_SET_ITEM(texts, static_cast<Py_ssize_t>(i), item);  // takes the reference
    }
    return texts;
}

// A plain int under both interpreters while the count fits one (a long beyond, under 2.7).
PyObject* CountObject(uint32_t count) {
    // The limit is that of a 32-bit signed value because `long` has 32 bits on Windows. A count of
    // 3000000000 cast to it would come out as -1294967296, so it takes the unsigned route below.
    if (count <= static_cast<uint32_t>(INT32_MAX)) return VirePy_IntFromLong(static_cast<long>(count));
    return PyLong_FromUnsignedLong(count);
}

PyObject* StatisticsDictionary(const PlaybackStatistics& statistics) {
    // The names are the dictionary keys that scripts see; a new counter needs only another row
    // here.
    const struct {
        const char* name;
        uint32_t count;
    } entries[] = {
        {"parsed", statistics.parsed},       {"decoded", statistics.decoded},     {"presented", statistics.presented},
        {"dropped", statistics.dropped},     {"corrupted", statistics.corrupted},
    };
    PyObject* dictionary = PyDict_New();
    for (const auto& entry : entries) {
        // Catches a failed PyDict_New on the first pass and a dictionary cleared by a failed store
        // on later ones; either way null is returned with the exception set.
        if (dictionary == nullptr) break;
        PyObject* value = CountObject(entry.count);
        if (value == nullptr || PyDict_SetItemString(dictionary, entry.name, value) != 0) Py_CLEAR(dictionary);
        Py_XDECREF(value);
    }
    return dictionary;
}

PyObject* GetPlaybackStatistics(PyObject* self, PyObject* args) {
    VideoPlayer* player = PlayerOf(self);
    if (player == nullptr || !CheckCount(args, 0, 0)) return nullptr;
    return StatisticsDictionary(player->GetPlaybackStatistics());
}

// Errors that arise during asynchronous playback have no script call to be raised from, so the
// player keeps a result and the script asks for it here. If that result is a success, the call
// returns None.
PyObject* Validate(PyObject* self, PyObject* args) {
    VideoPlayer* player = PlayerOf(self);
    if (player == nullptr || !CheckCount(args, 0, 0)) return nullptr;
    const VideoPlayerResult result = player->GetLastError();
    if (!result.Succeeded()) return RaisePlayerError(result);
    Py_RETURN_NONE;
}

// The state leaves as a plain integer, which scripts compare with the values of the module's State
// enumeration.
PyObject* GetState(PyObject* self) {
    VideoPlayer* player = PlayerOf(self);
    return player ? VirePy_IntFromLong(player->GetState()) : nullptr;
}

PyObject* GetIsPaused(PyObject* self) {
    VideoPlayer* player = PlayerOf(self);
    return player ? PyBool_FromLong(player->IsPaused()) : nullptr;
}

// Serves the five time members, each with its own reader as the template argument. The conversion
// is unsigned, so the full 64-bit range of nanoseconds survives.
template <uint64_t (VideoPlayer::*Read)()>
PyObject* GetNanoseconds(PyObject* self) {
    VideoPlayer* player = PlayerOf(self);
    return player ? PyLong_FromUnsignedLongLong((player->*Read)()) : nullptr;
}

PyObject* GetBgraTexture(PyObject* self) {
    VideoPlayer* player = PlayerOf(self);
    return player ? VireWrapObjectForPython(player->GetBgraTexture()) : nullptr;
}

// Follows the convention of the wrappers above, not that of a CPython setter: None for success and
// null for failure, instead of 0 and -1.
PyObject* SetBgraTexture(PyObject* self, PyObject* value) {
    VideoPlayer* player = PlayerOf(self);
    ILumTextureRes* texture = nullptr;
    // The value is checked only for being a texture object; its size isn't compared with the
    // video's here.
    if (player == nullptr || !ExtractHostObject(value, kIID_ILumTextureRes, kAssignedValuePosition, texture))
        return nullptr;
    player->SetBgraTexture(texture);
    Py_RETURN_NONE;
}

// The list ends with a null name, which is where Python stops reading, so new methods go before
// it. A method added here also needs its row in g_signatures under the same name.
PyMethodDef g_methods[] = {
    {"__init__", &Initialize, METH_VARARGS,
     "Initializes video player.\n\n"
     ":param stream: opened input stream to the video (needs to be a vire stream)\n"
     ":param audio_sink: audio sink object (no audio output if omitted)\n"
     ":param audio_stream: audio track index (0 if omitted)\n"
     ":param looped: if the playback is looped (False by default)\n"},
    {"pause", &CallWithoutArguments<&VideoPlayer::Pause>, METH_VARARGS, "Pauses playback"},
    {"resume", &CallWithoutArguments<&VideoPlayer::Resume>, METH_VARARGS, "Resumes playback after pausing"},
    {"seek", &Seek, METH_VARARGS,
     "Changes play position to a specified time\n:param time: seek time (from video start) in nanoseconds"},
    {"get_video_info", &GetVideoInfo, METH_VARARGS, ""},
    {"get_tracks", &GetTracks, METH_VARARGS,
     "Returns the file's tracks in file order, one dict each: number, type, codec, language, name,\n"
     "default, forced, played, and width, height, hasAlpha, frameRate (video) or channels, sampleRate (audio)"},
    {"select_audio_track", &SelectAudioTrack, METH_VARARGS,
     "Plays another audio track from the current time\n:param index: audio track index (as audio_stream counts them), -1 for none"},
    {"select_subtitle_track", &SelectSubtitleTrack, METH_VARARGS,
     "Shows the cues of a subtitle track\n:param index: subtitle track index (among the subtitle tracks), -1 for none"},
    {"get_playback_statistics", &GetPlaybackStatistics, METH_VARARGS,
     "Returns counts of parsed, decoded, presented, dropped and corrupted pictures"},
    {"validate", &Validate, METH_VARARGS, "Raises exception if any errors have occured during playback"},
    {"clear_textures", &CallWithoutArguments<&VideoPlayer::ClearTextures>, METH_VARARGS,
     "Clears channel textures to black"},
    {nullptr, nullptr, 0, nullptr},
};

// The two numbers in a row are the count of arguments and how many of those are optional. They
// describe the call but don't enforce it, so they must be kept in step with the wrapper's
// CheckCount: 4 and 3 for __init__ go with one required and three optional, 1 and 0 for seek with
// one required.
const Ve::SignatureEntry g_signatures[] = {
    {"__init__", {"None", {"IVireStream| None", "IAudioSinkExposed| None", "int", "bool"}, 4, 3}},
    {"pause", {"None", {}, 0, 0}},
    {"resume", {"None", {}, 0, 0}},
    {"seek", {"None", {"long"}, 1, 0}},
    {"get_video_info", {"dict[basestring, int]", {}, 0, 0}},
    {"get_tracks", {"list[dict]", {}, 0, 0}},
    {"select_audio_track", {"None", {"int"}, 1, 0}},
    {"select_subtitle_track", {"None", {"int"}, 1, 0}},
    {"get_playback_statistics", {"dict[basestring, int]", {}, 0, 0}},
    {"validate", {"None", {}, 0, 0}},
    {"clear_textures", {"None", {}, 0, 0}},
    {nullptr, {nullptr, {}, 0, 0}},
};

}  // namespace

// Members come in two sorts. Those with a getter leave offset and size at 0 and run a wrapper,
// with its thread check; those without give the offset and size of a field inside VideoPlayer, so
// the type or name of such a field can't change without its row. The table is static because the
// class description keeps a pointer to it after this function returns.
bool VideoPlayerScript::InitializeType() {
    static const MemberEntry members[] = {
        {"state", MemberKindInteger, 0, 0, nullptr, "Current state of the player (read only). Member of State enum",
         MemberReadOnly, 0, &GetState, nullptr},
        {"is_paused", MemberKindBool, 0, 0, nullptr, "Is the playback paused (read only)", MemberReadOnly, 0,
         &GetIsPaused, nullptr},
        {"bgra_texture", MemberKindObject, 0, 0, &kIID_ILumTextureRes,
         "BGRA8 output texture. Needs to be a valid lumen.LumTextureRes texture\nwith the size matching video size",
         MemberReadWrite, 0, &GetBgraTexture, &SetBgraTexture},
        {"media_time", MemberKindUnsigned64, 0, 0, nullptr, "Media playback time in nanoseconds", MemberReadOnly, 0,
         &GetNanoseconds<&VideoPlayer::GetMediaTime>, nullptr},
        {"duration", MemberKindUnsigned64, 0, 0, nullptr, "Total media duration in nanoseconds", MemberReadOnly, 0,
         &GetNanoseconds<&VideoPlayer::GetDuration>, nullptr},
        {"start_time", MemberKindUnsigned64, 0, 0, nullptr,
         "Media time of the first block in nanoseconds (playback starts there)", MemberReadOnly, 0,
         &GetNanoseconds<&VideoPlayer::GetStartTime>, nullptr},
        {"downloaded_media_time", MemberKindUnsigned64, 0, 0, nullptr,
         "Media time downloaded from input stream in nanoseconds", MemberReadOnly, 0,
         &GetNanoseconds<&VideoPlayer::GetDownloadedMediaTime>, nullptr},
        {"picture_time", MemberKindUnsigned64, 0, 0, nullptr,
         "Media time of the picture last written to the texture in nanoseconds (0 before the first)", MemberReadOnly,
         0, &GetNanoseconds<&VideoPlayer::GetPictureTime>, nullptr},
        {"audio_sink", MemberKindObject, VIRE_FIELD_OFFSET(VideoPlayer, m_audioSink), sizeof(IAudioSinkExposed*),
         &kIID_IAudioSinkExposed, "Audio sink object", MemberReadOnly, 0, nullptr, nullptr},
        {"on_state_change", MemberKindCallback, VIRE_FIELD_OFFSET(VideoPlayer, m_onStateChange),
         sizeof(VireScriptCallback), nullptr,
         "Callback function that is called whenever video player state changes.\n"
         "The function is called with single parameter which is the player instance",
         MemberReadWrite, 0, nullptr, nullptr},
        {"on_error", MemberKindCallback, VIRE_FIELD_OFFSET(VideoPlayer, m_onError), sizeof(VireScriptCallback), nullptr,
         "Callback function that is called whenever error occurs during asyncronous playback.\n"
         "The function is called with single parameter which is the player instance",
         MemberReadWrite, 0, nullptr, nullptr},
        {"on_create_textures", MemberKindCallback, VIRE_FIELD_OFFSET(VideoPlayer, m_onCreateTextures),
         sizeof(VireScriptCallback), nullptr,
         "Callback function that is called when video player needs to change output texture sizes.\n"
         "The function is called with arguments player_instance, (y_width, y_height), (uv_width, uv_height)",
         MemberReadWrite, 0, nullptr, nullptr},
        {"current_subtitles", MemberKindCustom, 0, 0, nullptr,
         "Texts of the selected subtitle track's cues shown with the current picture, in start order (read only)",
         MemberReadOnly, 0, &GetCurrentSubtitles, nullptr},
        {"on_subtitle_change", MemberKindCallback, VIRE_FIELD_OFFSET(VideoPlayer, m_onSubtitleChange),
         sizeof(VireScriptCallback), nullptr,
         "Callback function that is called whenever current_subtitles changes.\n"
         "The function is called with single parameter which is the player instance",
         MemberReadWrite, 0, nullptr, nullptr},
        {"on_loop", MemberKindCallback, VIRE_FIELD_OFFSET(VideoPlayer, m_onLoop), sizeof(VireScriptCallback), nullptr,
         "Callback function that is called each time a looped playback wraps to the start.\n"
         "The function is called with single parameter which is the player instance",
         MemberReadWrite, 0, nullptr, nullptr},
        {nullptr, MemberKindCustom, 0, 0, nullptr, nullptr, MemberReadOnly, 0, nullptr, nullptr},
    };
    // The description is shared by the whole class and must be complete before the last call,
    // which builds the script type for VideoPlayer.
    ClassInfo& info = VideoPlayer::ClassDescription();
    info.members = members;
    info.methods = g_methods;
    info.signatures.map = g_signatures;
    return InitializeScriptType<VideoPlayer>();
}

PyObject* VideoPlayerScript::Error() {
    static PyObject* error = nullptr;  // kept for the life of the process
    // The pointer stays null after a failure, so the next request tries again. Once made, the same
    // class is returned on each call, which an `except` clause in a script relies on to match.
    if (error == nullptr)
        error = VirePy_NewException("_videoplayer.VideoPlayerError", VireGetExceptionVireStdRuntimeError());
    return error;
}
