"""The track list of a WebM file, read before playing it.

The module reports a track whose codec it cannot decode with a text that does not name the
codec, and plays the rest. The demo host's summary says what was left out with the codec's name,
so it reads the codec of every track itself. Only the EBML header, the Segment's
top-level elements before the first Cluster and the Tracks element are read; a file that does
not look like that yields None and is left to the module, which says what is wrong with it.
"""
import io
import struct

EBML = 0x1A45DFA3
SEGMENT = 0x18538067
TRACKS = 0x1654AE6B
CLUSTER = 0x1F43B675
TRACK_ENTRY = 0xAE
TRACK_TYPE = 0x83
CODEC_ID = 0x86
VIDEO_TYPE = 1
AUDIO_TYPE = 2

VIDEO_CODECS = ("V_VP8", "V_VP9")
AUDIO_CODECS = ("A_VORBIS",)

# The Tracks element is small; anything claiming more is not worth reading for a check.
LARGEST_TRACKS = 1 << 20
MOST_ELEMENTS = 4096


class NotReadable(Exception):
    pass


def _read_exactly(stream, count):
    data = stream.read(count)
    if len(data) != count:
        raise NotReadable("the file ends inside an element header")
    return bytearray(data)


def _vint(stream, keep_marker):
    first = _read_exactly(stream, 1)[0]
    if first == 0:
        raise NotReadable("no variable-length integer is longer than 8 bytes")
    length = 1
    while not first & (0x80 >> (length - 1)):
        length += 1
    value = first if keep_marker else first & ((0x80 >> (length - 1)) - 1)
    for byte in _read_exactly(stream, length - 1):
        value = (value << 8) | byte
    all_ones = (1 << (7 * length)) - 1
    return value, (not keep_marker and value == all_ones)


def _header(stream):
    """(id, size or None when unknown)."""
    element, _ = _vint(stream, True)
    size, unknown = _vint(stream, False)
    return element, None if unknown else size


def _children(data):
    """(id, payload) of every element in a fully read master element's payload."""
    stream = io.BytesIO(bytes(data))
    while stream.tell() < len(data):
        element, size = _header(stream)
        if size is None:
            raise NotReadable("an element of unknown size inside Tracks")
        yield element, _read_exactly(stream, size)


def _tracks_payload(path):
    """The Tracks element's payload, or None when the file cannot be read so far."""
    try:
        with open(path, "rb") as stream:
            element, size = _header(stream)
            if element != EBML or size is None:
                return None
            stream.seek(size, 1)
            element, _ = _header(stream)
            if element != SEGMENT:
                return None
            for _ in range(MOST_ELEMENTS):
                element, size = _header(stream)
                if element == CLUSTER or size is None:
                    return None
                if element == TRACKS:
                    if size > LARGEST_TRACKS:
                        return None
                    return _read_exactly(stream, size)
                stream.seek(size, 1)
    except (NotReadable, IOError, OSError, struct.error, ValueError):
        return None
    return None


def read_tracks(path):
    """[(track type, codec id)] in track order, or None when the file cannot be read so far."""
    track_list = read_track_list(path)
    return None if track_list is None else [(track.kind, track.codec) for track in track_list]


def codec_problems(tracks, with_audio, audio_track):
    """The module's texts for the codecs it will leave out, each with the codec's name."""
    if tracks is None:
        return []
    problems = []
    video = [codec for kind, codec in tracks if kind == VIDEO_TYPE]
    if video and video[0] not in VIDEO_CODECS:
        problems.append("video codec is not supported (%s)" % video[0])
    audio = [codec for kind, codec in tracks if kind == AUDIO_TYPE]
    if with_audio and audio:
        # The player takes the first audio track when there are fewer than asked for.
        chosen = audio[audio_track] if audio_track < len(audio) else audio[0]
        if chosen not in AUDIO_CODECS:
            problems.append("audio codec is not supported (%s)" % chosen)
    return problems


# --- the track list the demo prints -------------------------------------------------------

TRACK_NUMBER = 0xD7
DEFAULT_DURATION = 0x23E383
VIDEO = 0xE0
AUDIO = 0xE1
PIXEL_WIDTH = 0xB0
PIXEL_HEIGHT = 0xBA
ALPHA_MODE = 0x53C0
CHANNELS = 0x9F
SAMPLING_FREQUENCY = 0xB5


def _unsigned(value):
    number = 0
    for byte in value:
        number = (number << 8) | byte
    return number


def _float(value):
    if len(value) == 4:
        return struct.unpack(">f", bytes(value))[0]
    if len(value) == 8:
        return struct.unpack(">d", bytes(value))[0]
    return 0.0


class Track(object):
    """One TrackEntry: what the demo's track list shows. Absent fields are 0 (or "")."""

    def __init__(self):
        self.number = 0
        self.kind = 0
        self.codec = ""
        self.frame_ns = 0  # DefaultDuration
        self.width = 0
        self.height = 0
        self.alpha = False
        self.channels = 0
        self.rate = 0.0

    def read(self, payload):
        for child, value in _children(payload):
            if child == TRACK_NUMBER:
                self.number = _unsigned(value)
            elif child == TRACK_TYPE:
                self.kind = _unsigned(value)
            elif child == CODEC_ID:
                self.codec = bytes(value).rstrip(b"\x00").decode("ascii", "replace")
            elif child == DEFAULT_DURATION:
                self.frame_ns = _unsigned(value)
            elif child == VIDEO:
                for field, data in _children(value):
                    if field == PIXEL_WIDTH:
                        self.width = _unsigned(data)
                    elif field == PIXEL_HEIGHT:
                        self.height = _unsigned(data)
                    elif field == ALPHA_MODE:
                        self.alpha = _unsigned(data) != 0
            elif child == AUDIO:
                for field, data in _children(value):
                    if field == CHANNELS:
                        self.channels = _unsigned(data)
                    elif field == SAMPLING_FREQUENCY:
                        self.rate = _float(data)
        return self

    def describe(self):
        if self.kind == VIDEO_TYPE:
            rate = "%.3f fps" % (1e9 / self.frame_ns) if self.frame_ns else "frame rate not stored"
            return "video %s %dx%d, %s%s" % (self.codec, self.width, self.height, rate,
                                             ", alpha" if self.alpha else "")
        if self.kind == AUDIO_TYPE:
            channels = self.channels or 1  # Matroska's default
            return "audio %s, %d channel%s, %d Hz" % (self.codec, channels, "" if channels == 1 else "s",
                                                     int(round(self.rate or 8000.0)))
        return "track of type %d, %s" % (self.kind, self.codec)


def read_track_list(path):
    """[Track] in track order, or None when the file cannot be read so far."""
    payload = _tracks_payload(path)
    if payload is None:
        return None
    try:
        return [Track().read(entry) for element, entry in _children(payload) if element == TRACK_ENTRY]
    except (NotReadable, struct.error, ValueError):
        return None


def played_tracks(track_list, with_audio, audio_track):
    """The tracks the player takes: the first video track, and with a sink the audio track asked
    for (the first when there are fewer), each only when its codec is decoded."""
    video = [track for track in track_list if track.kind == VIDEO_TYPE]
    audio = [track for track in track_list if track.kind == AUDIO_TYPE]
    played = []
    if video and video[0].codec in VIDEO_CODECS:
        played.append(video[0])
    if with_audio and audio:
        chosen = audio[audio_track] if audio_track < len(audio) else audio[0]
        if chosen.codec in AUDIO_CODECS:
            played.append(chosen)
    return played
