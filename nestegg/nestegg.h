/* The nestegg demuxing API: a pull-based reader of WebM files over caller-supplied io.
 *
 * A context is opened with nestegg_init, which reads the EBML header and the Segment's head
 * (SeekHead, Info, Tracks, and Cues when they come first) up to the first Cluster. Packets are
 * then pulled one block at a time with nestegg_read_packet. Cues are loaded on the first
 * nestegg_track_seek, wherever they lie in the file.
 *
 * Tracks are numbered by their position in the track list, from 0. Timestamps are nanoseconds.
 * Every size stated by the file is bounded by its parent element and by the caps in
 * NesteggLimits.h before memory is taken for it; any byte sequence gives an error or the end
 * of the data. A context is used by one thread at a time.
 */
#ifndef NESTEGG_H
#define NESTEGG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NESTEGG_TRACK_VIDEO 0
#define NESTEGG_TRACK_AUDIO 1
#define NESTEGG_TRACK_UNKNOWN 0x7fffffff

#define NESTEGG_CODEC_VP8 0
#define NESTEGG_CODEC_VORBIS 1
#define NESTEGG_CODEC_VP9 2
#define NESTEGG_CODEC_OPUS 3
#define NESTEGG_CODEC_AV1 4
#define NESTEGG_CODEC_UNKNOWN 0x7fffffff

#define NESTEGG_SEEK_SET 0
#define NESTEGG_SEEK_CUR 1
#define NESTEGG_SEEK_END 2

#define NESTEGG_VIDEO_MONO 0

typedef struct nestegg nestegg;
typedef struct nestegg_packet nestegg_packet;

/* The stream. read returns 1 when `length` bytes were read, 0 at the end of the stream (a short
 * read), -1 on error. seek returns 0 on success, anything else on failure. tell returns the
 * position, negative on error. */
typedef struct {
    int (*read)(void* buffer, size_t length, void* userdata);
    int (*seek)(int64_t offset, int whence, void* userdata);
    int64_t (*tell)(void* userdata);
    void* userdata;
} nestegg_io;

typedef struct {
    unsigned int stereo_mode;
    unsigned int width;
    unsigned int height;
    unsigned int display_width;
    unsigned int display_height;
    unsigned int crop_bottom;
    unsigned int crop_top;
    unsigned int crop_left;
    unsigned int crop_right;
    unsigned int alpha_mode;
    unsigned int matrix_coefficients; /* Colour's MatrixCoefficients; 2 (unspecified) when absent */
    unsigned int range;               /* Colour's Range; 0 (unspecified) when absent */
} nestegg_video_params;

typedef struct {
    double rate;           /* as stored; 8000.0 when absent */
    unsigned int channels; /* 1 when absent */
    unsigned int depth;    /* 16 when absent */
    uint64_t codec_delay;  /* ns */
    uint64_t seek_preroll; /* ns */
} nestegg_audio_params;

/* What a TrackEntry says of itself. The strings belong to the context. */
typedef struct {
    uint64_t number;           /* TrackNumber */
    uint64_t type;             /* TrackType as stored: 1 video, 2 audio, 17 subtitles, ... */
    char const* codec_id;      /* CodecID; "" when absent */
    char const* name;          /* Name; "" when absent */
    char const* language;      /* LanguageBCP47 when present, else Language ("eng" when absent) */
    int flag_default;          /* FlagDefault, 1 when absent */
    int flag_forced;           /* FlagForced, 0 when absent */
    uint64_t default_duration; /* DefaultDuration in ns; 0 when absent */
} nestegg_track_info;

/* Accepted for compatibility; this implementation logs nothing. */
typedef void (*nestegg_log)(nestegg* context, unsigned int severity, char const* format, ...);

/* Opens a WebM stream: DocType "webm" (a missing DocType is "matroska" and refused),
 * EBMLReadVersion 1, DocTypeReadVersion 1 or 2, at least one track. `max_offset` limits how far
 * the stream is read (-1: no limit). 0 and a context on success; -1 and a null context otherwise. */
int nestegg_init(nestegg** context, nestegg_io io, nestegg_log callback, int64_t max_offset);
void nestegg_destroy(nestegg* context);

/* The Segment's Duration in ns; -1 when the file states none or one that does not convert. */
int nestegg_duration(nestegg* context, uint64_t* duration);
int nestegg_tstamp_scale(nestegg* context, uint64_t* scale);
int nestegg_track_count(nestegg* context, unsigned int* tracks);
/* Whether Cues are known: 1 when loaded or located, 0 otherwise. */
int nestegg_has_cues(nestegg* context);

/* Moves the read position to the Cluster of the last cue point at or before `tstamp` for the
 * track, loading the Cues first if needed. Without such a cue point (no Cues, none for the track,
 * or all of them later) the position moves to the first Cluster, as if a cue point at time 0
 * stood there. 0 on success; -1 when the stream cannot be positioned: reading then goes on from
 * where it stood when the stream is still there, and fails until a seek succeeds otherwise. */
int nestegg_track_seek(nestegg* context, unsigned int track, uint64_t tstamp);

/* NESTEGG_TRACK_VIDEO, NESTEGG_TRACK_AUDIO or NESTEGG_TRACK_UNKNOWN; -1 for a bad track. */
int nestegg_track_type(nestegg* context, unsigned int track);
/* A NESTEGG_CODEC_ value; -1 for a bad track. */
int nestegg_track_codec_id(nestegg* context, unsigned int track);
/* The codec's initialisation data: for Vorbis the three header packets Xiph-laced in CodecPrivate,
 * for Opus one item, the whole CodecPrivate (the identification header). -1 for other codecs. */
int nestegg_track_codec_data_count(nestegg* context, unsigned int track, unsigned int* count);
int nestegg_track_codec_data(nestegg* context, unsigned int track, unsigned int item, unsigned char** data,
                             size_t* length);
/* Beyond the nestegg API: the track's identity, for listing a file's tracks. -1 for a bad track. */
int nestegg_track_details(nestegg* context, unsigned int track, nestegg_track_info* details);
int nestegg_track_video_params(nestegg* context, unsigned int track, nestegg_video_params* params);
int nestegg_track_audio_params(nestegg* context, unsigned int track, nestegg_audio_params* params);

/* 1 and a packet (null for nothing to hand out), 0 at the end of the data, -1 on error. */
int nestegg_read_packet(nestegg* context, nestegg_packet** packet);
/* After nestegg_read_packet failed on damaged data: moves forward from the damage to the next
 * Cluster that parses (its ID, a size that fits the Segment, a Timecode as its first child) and
 * reads on from there. 0 when reading can go on; -1 when no such Cluster follows (reading then
 * stays failed until a seek succeeds). */
int nestegg_resync(nestegg* context);
/* Once nestegg_read_packet has returned 0: how many bytes of the Segment's stated size the data
 * lacks (0 when it is whole or its size is unknown). 0 on success, -1 for a null argument. */
int nestegg_missing_bytes(nestegg* context, uint64_t* missing);
void nestegg_free_packet(nestegg_packet* packet);

int nestegg_packet_track(nestegg_packet* packet, unsigned int* track);
int nestegg_packet_tstamp(nestegg_packet* packet, uint64_t* tstamp);
/* Number of frames laced in the block. */
int nestegg_packet_count(nestegg_packet* packet, unsigned int* count);
/* The item-th laced frame; -1 past the last. Pointers stay valid until the packet is freed. */
int nestegg_packet_data(nestegg_packet* packet, unsigned int item, unsigned char** data, size_t* length);
/* The BlockGroup's DiscardPadding in ns (audio to drop at the block's end); -1 when it states none. */
int nestegg_packet_discard_padding(nestegg_packet* packet, int64_t* discard_padding);
/* The BlockGroup's BlockDuration in ns; -1 when it states none. */
int nestegg_packet_duration(nestegg_packet* packet, uint64_t* duration);
/* The BlockAdditional with this BlockAddID; -1 when the block has none. */
int nestegg_packet_additional_data(nestegg_packet* packet, unsigned int id, unsigned char** data, size_t* length);

#ifdef __cplusplus
}
#endif

#endif /* NESTEGG_H */
