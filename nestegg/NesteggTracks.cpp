// The Tracks element and the track queries of the API.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "EbmlIds.h"
#include "EbmlReader.h"
#include "NesteggInternal.h"
#include "NesteggLimits.h"

namespace {

// Clears the pointers after freeing, so a second call on the same track does no harm. It serves
// both a half-read local track and the entries of ctx->tracks.
void FreeTrack(NeTrack* track) {
    std::free(track->codecId);
    std::free(track->name);
    std::free(track->language);
    std::free(track->languageBcp47);
    std::free(track->codecPrivate.data);
    track->codecId = nullptr;
    track->name = nullptr;
    track->language = nullptr;
    track->languageBcp47 = nullptr;
    track->codecPrivate = NeBuffer();
}

// Children not listed here count as read without a fault, so unknown elements do not spoil a
// track; the other child readers keep the same rule.
NeStatus ReadColourChild(nestegg* ctx, const NeElement& child, NeTrack* track) {
    switch (child.id) {
        case EbmlId::kMatrixCoefficients: return NeReadUint(ctx, child, &track->matrixCoefficients);
        case EbmlId::kRange: return NeReadUint(ctx, child, &track->colourRange);
        default: return NeStatus::Ok;
    }
}

// Colour is nested one level deeper and fills the same track. The two display sizes also record
// that they were present, because nestegg_track_video_params replaces a missing one with the pixel
// size, which a stored value alone could not tell it to do.
NeStatus ReadVideoChild(nestegg* ctx, const NeElement& child, NeTrack* track) {
    switch (child.id) {
        case EbmlId::kColour:
            return NeForEachChild(ctx, child, [&](const NeElement& e) { return ReadColourChild(ctx, e, track); });
        case EbmlId::kPixelWidth: return NeReadUint(ctx, child, &track->pixelWidth);
        case EbmlId::kPixelHeight: return NeReadUint(ctx, child, &track->pixelHeight);
        case EbmlId::kPixelCropBottom: return NeReadUint(ctx, child, &track->cropBottom);
        case EbmlId::kPixelCropTop: return NeReadUint(ctx, child, &track->cropTop);
        case EbmlId::kPixelCropLeft: return NeReadUint(ctx, child, &track->cropLeft);
        case EbmlId::kPixelCropRight: return NeReadUint(ctx, child, &track->cropRight);
        case EbmlId::kStereoMode: return NeReadUint(ctx, child, &track->stereoMode);
        case EbmlId::kAlphaMode: return NeReadUint(ctx, child, &track->alphaMode);
        case EbmlId::kDisplayWidth:
            track->hasDisplayWidth = true;
            return NeReadUint(ctx, child, &track->displayWidth);
        case EbmlId::kDisplayHeight:
            track->hasDisplayHeight = true;
            return NeReadUint(ctx, child, &track->displayHeight);
        default: return NeStatus::Ok;
    }
}

NeStatus ReadAudioChild(nestegg* ctx, const NeElement& child, NeTrack* track) {
    switch (child.id) {
        case EbmlId::kSamplingFrequency: return NeReadFloat(ctx, child, &track->samplingFrequency);
        case EbmlId::kChannels: return NeReadUint(ctx, child, &track->channels);
        case EbmlId::kBitDepth: return NeReadUint(ctx, child, &track->bitDepth);
        default: return NeStatus::Ok;
    }
}

// A text element that may appear more than once: the last one stands.
NeStatus ReplaceString(nestegg* ctx, const NeElement& child, char** slot) {
    // Freed and cleared before the read: if the read fails without storing anything, FreeTrack
    // later meets a null and not a pointer already freed.
    std::free(*slot);
    *slot = nullptr;
    return NeReadString(ctx, child, slot);
}

// Sends one child of a TrackEntry to its field; Video and Audio are walked in turn with the same
// track. A failure is returned up to ReadTrackEntry, which then discards the whole entry.
NeStatus ReadTrackChild(nestegg* ctx, const NeElement& child, NeTrack* track) {
    switch (child.id) {
        case EbmlId::kName: return ReplaceString(ctx, child, &track->name);
        case EbmlId::kLanguage: return ReplaceString(ctx, child, &track->language);
        case EbmlId::kLanguageBcp47: return ReplaceString(ctx, child, &track->languageBcp47);
        case EbmlId::kFlagDefault: return NeReadUint(ctx, child, &track->flagDefault);
        case EbmlId::kFlagForced: return NeReadUint(ctx, child, &track->flagForced);
        case EbmlId::kDefaultDuration: return NeReadUint(ctx, child, &track->defaultDuration);
        case EbmlId::kTrackNumber: return NeReadUint(ctx, child, &track->number);
        case EbmlId::kTrackType: return NeReadUint(ctx, child, &track->type);
        case EbmlId::kCodecDelay: return NeReadUint(ctx, child, &track->codecDelay);
        case EbmlId::kSeekPreRoll: return NeReadUint(ctx, child, &track->seekPreroll);
        case EbmlId::kCodecId: return ReplaceString(ctx, child, &track->codecId);
        case EbmlId::kCodecPrivate:
            // As in ReplaceString, the earlier buffer is released and reset first, so a repeated
            // element neither leaks it nor leaves a dangling pointer.
            std::free(track->codecPrivate.data);
            track->codecPrivate = NeBuffer();
            return NeReadBinary(ctx, child, NesteggLimits::kMaxBinaryBytes, &track->codecPrivate);
        case EbmlId::kVideo:
            return NeForEachChild(ctx, child, [&](const NeElement& e) { return ReadVideoChild(ctx, e, track); });
        case EbmlId::kAudio:
            return NeForEachChild(ctx, child, [&](const NeElement& e) { return ReadAudioChild(ctx, e, track); });
        default: return NeStatus::Ok;
    }
}

// Collects the entry in a local track and appends it once its children have been read, so the list
// holds no half-read entries. Until the append succeeds, this function must free what the track
// owns.
NeStatus ReadTrackEntry(nestegg* ctx, const NeElement& entry) {
    NeTrack track;
    NeStatus status = NeForEachChild(ctx, entry, [&](const NeElement& e) { return ReadTrackChild(ctx, e, &track); });
    // An entry without a track number cannot be addressed by any block: it is left out.
    if (status != NeStatus::Ok || track.number == 0) {
        FreeTrack(&track);
        // With a missing number the status is still Ok, so the entries after it are read as usual.
        return status;
    }
    // Unlike surplus cue entries, a track beyond the cap is an error: with 256 kept, the next
    // numbered entry fails the parse.
    if (ctx->tracks.Size() >= NesteggLimits::kMaxTracks || !ctx->tracks.Append(track)) {
        FreeTrack(&track);
        return NeStatus::Error;
    }
    // The buffers now belong to the entry in ctx->tracks and are released by NeFreeTracks, so they
    // must not be freed here.
    return NeStatus::Ok;
}

// The Vorbis header packets in CodecPrivate: a count byte (packets - 1), the Xiph-laced sizes
// of all packets but the last, then the packets back to back.
bool SplitVorbisHeaders(const NeBuffer& codecPrivate, size_t offsets[3], size_t sizes[3], unsigned int* count) {
    const unsigned char* bytes = codecPrivate.data;
    if (codecPrivate.size < 1) return false;
    // A count byte of 2 means three packets. More are refused because the callers' arrays have
    // three places.
    unsigned int packets = bytes[0] + 1u;
    if (packets > 3) return false;
    size_t position = 1;
    uint64_t laced = 0;
    // Runs once less than there are packets, as the last one has no stated size; with a count byte
    // of 0 it does not run at all.
    for (unsigned int i = 0; i + 1 < packets; ++i) {
        uint64_t size = 0;
        unsigned char byte;
        // A byte of 255 says that the size goes on in the next byte: 255, 45 is 300, and 255, 0 is
        // exactly 255. Running out of data in the middle of a size is a failure.
        do {
            if (position >= codecPrivate.size) return false;
            byte = bytes[position++];
            size += byte;
        } while (byte == 255);
        sizes[i] = static_cast<size_t>(size);
        laced += size;
    }
    // The position cannot have passed the end, so the subtraction does not wrap. This check keeps
    // the offsets below inside the buffer and the last size from going below zero.
    if (laced > codecPrivate.size - position) return false;
    // For 100 bytes starting 2, 30, 20 the packets begin at 3: the offsets are 3, 33 and 53, the
    // sizes 30, 20 and 47, the last being what remains.
    for (unsigned int i = 0; i < packets; ++i) {
        offsets[i] = position;
        if (i + 1 == packets) sizes[i] = codecPrivate.size - position;
        position += sizes[i];
    }
    *count = packets;
    return true;
}

// Where the codec's initialisation items lie in CodecPrivate: the Vorbis headers, Opus's one
// identification header, or AV1's one configuration record. False for another codec, or data
// that does not split.
bool CodecDataItems(nestegg* context, unsigned int track, size_t offsets[3], size_t sizes[3], unsigned int* count) {
    // Also catches a null context, so the callers need not test for one.
    const NeTrack* entry = NeTrackAt(context, track);
    if (entry == nullptr) return false;
    const int codec = nestegg_track_codec_id(context, track);
    if (codec == NESTEGG_CODEC_VORBIS) return SplitVorbisHeaders(entry->codecPrivate, offsets, sizes, count);
    // Opus and AV1 data is passed on whole as item 0, without a look inside. The null test does
    // here what the size test does in SplitVorbisHeaders.
    if ((codec != NESTEGG_CODEC_OPUS && codec != NESTEGG_CODEC_AV1) || entry->codecPrivate.data == nullptr)
        return false;
    offsets[0] = 0;
    sizes[0] = entry->codecPrivate.size;
    *count = 1;
    return true;
}

// A file's unsigned value narrowed to the API's type; one that does not fit counts as absent.
unsigned int Narrow(uint64_t value, unsigned int absent) {
    // A plain cast would turn 4294967297 into 1, a believable but wrong value. The fallback covers
    // oversized values alone; an element missing from the file leaves the track's initial value,
    // which is passed through.
    return value <= UINT_MAX ? static_cast<unsigned int>(value) : absent;
}

}  // namespace

// The flag is set before the children are read, so it stays set when one of them fails, and the
// tracks appended before the fault stay in the list.
NeStatus NeParseTracks(nestegg* ctx, const NeElement& tracks) {
    ctx->tracksRead = true;
    return NeForEachChild(ctx, tracks, [&](const NeElement& child) {
        return child.id == EbmlId::kTrackEntry ? ReadTrackEntry(ctx, child) : NeStatus::Ok;
    });
}

// Releases what the entries own but leaves the entries themselves in the list, with their pointers
// cleared.
void NeFreeTracks(nestegg* ctx) {
    for (NeTrack& track : ctx->tracks) FreeTrack(&track);
}

// `track` is the place in the list, counted from 0 over the entries kept, and not the file's track
// number. The API queries here that take a track rely on this for their bounds check.
const NeTrack* NeTrackAt(nestegg* ctx, unsigned int track) {
    if (ctx == nullptr || track >= ctx->tracks.Size()) return nullptr;
    return &ctx->tracks[track];
}

// Maps a file's track number to the API's index: with tracks numbered 1 and 5, number 5 gives
// index 1. If two entries share a number the first is found; on false, `index` is left as it was.
bool NeTrackIndexOfNumber(nestegg* ctx, uint64_t number, unsigned int* index) {
    for (size_t i = 0; i < ctx->tracks.Size(); ++i) {
        if (ctx->tracks[i].number == number) {
            *index = static_cast<unsigned int>(i);
            return true;
        }
    }
    return false;
}

extern "C" {

int nestegg_track_count(nestegg* context, unsigned int* tracks) {
    if (context == nullptr || tracks == nullptr) return -1;
    *tracks = static_cast<unsigned int>(context->tracks.Size());
    return 0;
}

// -1 means that there is no such track; a track of a type other than these two still exists and is
// reported as unknown.
int nestegg_track_type(nestegg* context, unsigned int track) {
    const NeTrack* entry = NeTrackAt(context, track);
    if (entry == nullptr) return -1;
    if (entry->type == 1) return NESTEGG_TRACK_VIDEO;
    if (entry->type == 2) return NESTEGG_TRACK_AUDIO;
    return NESTEGG_TRACK_UNKNOWN;
}

int nestegg_track_codec_id(nestegg* context, unsigned int track) {
    const NeTrack* entry = NeTrackAt(context, track);
    if (entry == nullptr) return -1;
    static const struct {
        const char* name;
        int codec;
    } kCodecs[] = {{"V_VP8", NESTEGG_CODEC_VP8},
                   {"A_VORBIS", NESTEGG_CODEC_VORBIS},
                   {"V_VP9", NESTEGG_CODEC_VP9},
                   {"A_OPUS", NESTEGG_CODEC_OPUS},
                   {"V_AV1", NESTEGG_CODEC_AV1}};
    // The codec ID may be missing from the file, and strcmp must not be given a null. The
    // comparison is exact, so an ID with different case or a suffix counts as unknown.
    if (entry->codecId == nullptr) return NESTEGG_CODEC_UNKNOWN;
    for (const auto& codec : kCodecs)
        if (std::strcmp(entry->codecId, codec.name) == 0) return codec.codec;
    return NESTEGG_CODEC_UNKNOWN;
}

// The count is zeroed first, so a failed call leaves 0 and not an old value. The layout is worked
// out anew on each call and only the count is kept.
int nestegg_track_codec_data_count(nestegg* context, unsigned int track, unsigned int* count) {
    if (count == nullptr) return -1;
    *count = 0;
    size_t offsets[3];
    size_t sizes[3];
    return CodecDataItems(context, track, offsets, sizes, count) ? 0 : -1;
}

// The data is not copied: the pointer leads into the track's CodecPrivate, which the context owns,
// so the caller must not free it. For the 100-byte example in SplitVorbisHeaders, item 1 is 20
// bytes at offset 33.
int nestegg_track_codec_data(nestegg* context, unsigned int track, unsigned int item, unsigned char** data,
                             size_t* length) {
    if (data == nullptr || length == nullptr) return -1;
    *data = nullptr;
    *length = 0;
    size_t offsets[3];
    size_t sizes[3];
    unsigned int count = 0;
    // Once CodecDataItems has succeeded the track is known to exist, so the NeTrackAt result below
    // needs no null test.
    if (!CodecDataItems(context, track, offsets, sizes, &count) || item >= count) return -1;
    *data = NeTrackAt(context, track)->codecPrivate.data + offsets[item];
    *length = sizes[item];
    return 0;
}

int nestegg_track_video_params(nestegg* context, unsigned int track, nestegg_video_params* params) {
    const NeTrack* entry = NeTrackAt(context, track);
    if (entry == nullptr || params == nullptr || nestegg_track_type(context, track) != NESTEGG_TRACK_VIDEO) return -1;
    std::memset(params, 0, sizeof *params);
    params->width = Narrow(entry->pixelWidth, 0);
    params->height = Narrow(entry->pixelHeight, 0);
    // Falls back to the pixel width when the display width is absent or too large, so
    // params->width must be set before this line. A file with 1920 pixels and no display width
    // reports 1920 for both.
    params->display_width = entry->hasDisplayWidth ? Narrow(entry->displayWidth, params->width) : params->width;
    params->display_height = entry->hasDisplayHeight ? Narrow(entry->displayHeight, params->height) : params->height;
    params->crop_bottom = Narrow(entry->cropBottom, 0);
    params->crop_top = Narrow(entry->cropTop, 0);
    params->crop_left = Narrow(entry->cropLeft, 0);
    params->crop_right = Narrow(entry->cropRight, 0);
    params->stereo_mode = Narrow(entry->stereoMode, NESTEGG_VIDEO_MONO);
    params->alpha_mode = Narrow(entry->alphaMode, 0);
    params->matrix_coefficients = Narrow(entry->matrixCoefficients, 2);
    params->range = Narrow(entry->colourRange, 0);
    return 0;
}

// The strings are borrowed from the track or are literals, so they are not null and not the
// caller's to free. Unlike the parameter queries, this one accepts tracks of every type.
int nestegg_track_details(nestegg* context, unsigned int track, nestegg_track_info* details) {
    const NeTrack* entry = NeTrackAt(context, track);
    if (entry == nullptr || details == nullptr) return -1;
    details->number = entry->number;
    details->type = entry->type;
    details->codec_id = entry->codecId != nullptr ? entry->codecId : "";
    details->name = entry->name != nullptr ? entry->name : "";
    // The BCP 47 tag takes precedence over the older language element; an empty tag counts as
    // absent.
    if (entry->languageBcp47 != nullptr && entry->languageBcp47[0] != '\0')
        details->language = entry->languageBcp47;
    else
        details->language = entry->language != nullptr ? entry->language : "eng";
    details->flag_default = entry->flagDefault != 0;
    details->flag_forced = entry->flagForced != 0;
    details->default_duration = entry->defaultDuration;
    return 0;
}

// Refuses tracks that are not audio. Channels and depth are narrowed, with 1 and 16 standing in
// for values that do not fit, while the codec delay and the seek preroll are handed over without
// that check.
int nestegg_track_audio_params(nestegg* context, unsigned int track, nestegg_audio_params* params) {
    const NeTrack* entry = NeTrackAt(context, track);
    if (entry == nullptr || params == nullptr || nestegg_track_type(context, track) != NESTEGG_TRACK_AUDIO) return -1;
    std::memset(params, 0, sizeof *params);
    params->rate = entry->samplingFrequency;
    params->channels = Narrow(entry->channels, 1);
    params->depth = Narrow(entry->bitDepth, 16);
    params->codec_delay = entry->codecDelay;
    params->seek_preroll = entry->seekPreroll;
    return 0;
}

}  // extern "C"
