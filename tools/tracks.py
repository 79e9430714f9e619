"""The track list of a WebM file, with what the module does not report: the channel layout that an
Opus track's identification header states. (The demo prints the module's own track list,
get_tracks; this reader is for the layout.) Only the EBML header, the Segment's top-level
elements before the first Cluster and the Tracks element are read; a file that does not look
like that yields None.

Run as a script it lists the tracks of a file, with the channel layout of an Opus track as its
identification header states it:  python3 tools/tracks.py FILE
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

# The speakers of Vorbis and Opus (mapping family 0 and 1) streams in their channel order.
CHANNEL_LAYOUTS = {
    1: ("mono", "M"),
    2: ("stereo", "L R"),
    3: ("3.0", "L C R"),
    4: ("quad", "FL FR RL RR"),
    5: ("5.0", "FL C FR RL RR"),
    6: ("5.1", "FL C FR RL RR LFE"),
    7: ("6.1", "FL C FR SL SR RC LFE"),
    8: ("7.1", "FL C FR SL SR RL RR LFE"),
}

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


# --- the track entries -------------------------------------------------------------------

TRACK_NUMBER = 0xD7
CODEC_PRIVATE = 0x63A2


def _unsigned(value):
    number = 0
    for byte in value:
        number = (number << 8) | byte
    return number


class Track(object):
    """One TrackEntry: its number, type, codec and CodecPrivate. Absent fields are 0 (or "")."""

    def __init__(self):
        self.number = 0
        self.kind = 0
        self.codec = ""
        self.private = bytearray()  # CodecPrivate

    def read(self, payload):
        for child, value in _children(payload):
            if child == TRACK_NUMBER:
                self.number = _unsigned(value)
            elif child == TRACK_TYPE:
                self.kind = _unsigned(value)
            elif child == CODEC_ID:
                self.codec = bytes(value).rstrip(b"\x00").decode("ascii", "replace")
            elif child == CODEC_PRIVATE:
                self.private = bytearray(value)
        return self


def opus_layout(private):
    """The channel layout an OpusHead states, as text; None when it is not one."""
    private = bytearray(private)
    if len(private) < 19 or bytes(private[:8]) != b"OpusHead":
        return None
    channels, family = private[9], private[18]
    name, order = CHANNEL_LAYOUTS.get(channels, ("%d channels" % channels, "no known order"))
    text = "%d channel%s, %s (%s), mapping family %d" % (channels, "" if channels == 1 else "s", name, order, family)
    if family != 0 and len(private) >= 21 + channels:
        text += ", %d streams of which %d coupled, mapping %s" % (
            private[19], private[20], " ".join(str(entry) for entry in private[21:21 + channels]))
    return text


def describe(path):
    """One line per track (number in order, kind, codec, an Opus track's layout), or None when the
    file cannot be read so far."""
    track_list = read_track_list(path)
    if track_list is None:
        return None
    lines = []
    for index, track in enumerate(track_list):
        kind_name = {VIDEO_TYPE: "video", AUDIO_TYPE: "audio"}.get(track.kind, "type %d" % track.kind)
        line = "track %d  %s  %s" % (index, kind_name, track.codec)
        layout = opus_layout(track.private) if track.codec == "A_OPUS" else None
        if layout is not None:
            line += "  " + layout
        lines.append(line)
    return lines


def read_track_list(path):
    """[Track] in track order, or None when the file cannot be read so far."""
    payload = _tracks_payload(path)
    if payload is None:
        return None
    try:
        return [Track().read(entry) for element, entry in _children(payload) if element == TRACK_ENTRY]
    except (NotReadable, struct.error, ValueError):
        return None


if __name__ == "__main__":
    import sys
    if len(sys.argv) != 2:
        sys.exit("usage: tracks.py FILE")
    described = describe(sys.argv[1])
    if described is None:
        sys.exit("tracks.py: %s: no track list could be read" % sys.argv[1])
    print("\n".join(described))
