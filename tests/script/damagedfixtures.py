"""Shared by the hardening tests of damaged fixtures: every fixture cut short at evenly spread
lengths, or with seeded corruptions, played in one batch per fixture; and how the intact fixtures
end."""
import random

import hardening
import playersupport

CUTS = 50
CORRUPTIONS = 50

# How the intact fixtures end: DONE with pictures unless listed here.
FIXTURE_ENDINGS = {
    "audio_only_vorbis.webm": "no pictures",  # no video track
    "audio_only_opus.webm": "no pictures",
    "surround_opus.webm": "no pictures",
    "matroska_doctype.mkv": "video stream is invalid (could not read metadata)",
    # DocType "matroska" too; the subtitle tests read it with the DocType rewritten.
    "matroska_subtitles.mkv": "video stream is invalid (could not read metadata)",
}


def fixtures():
    return hardening.media_files(playersupport.MEDIA_DIR)


def truncation_lengths(size, count=50):
    """`count` lengths evenly spread over (0, size)."""
    return sorted(set(max(1, size * (i + 1) // (count + 1)) for i in range(count)))


def corruptions(data, seed, count=50):
    """`count` damaged copies of data, each from its own seeded generator: a few bytes flipped,
    zeroed or set to all ones (an EBML size of "unknown"), a run overwritten with noise, cut
    out, or repeated."""
    copies = []
    for index in range(count):
        rng = random.Random("%s/%d" % (seed, index))
        copy = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            damage(copy, rng)
        copies.append(bytes(copy))
    return copies


def damage(copy, rng):
    at = rng.randrange(len(copy))
    run = min(len(copy) - at, rng.choice((1, 1, 2, 4, 16, 256)))
    kind = rng.randrange(6)
    if kind == 0:
        copy[at] ^= 1 << rng.randrange(8)
    elif kind == 1:
        copy[at:at + run] = bytearray(run)
    elif kind == 2:
        copy[at:at + run] = bytearray([0xff] * run)
    elif kind == 3:
        copy[at:at + run] = bytearray(rng.randrange(256) for _ in range(run))
    elif kind == 4:
        del copy[at:at + run]
    else:
        copy[at:at] = copy[at:at + run]


def play_cuts(test, name):
    """The fixture cut at CUTS lengths, beside the intact one played straight and with seeks: each
    cut ends DONE or with a module error text, and a cut past the middle of a file that shows
    pictures still shows some."""
    data = playersupport.media_bytes(name)
    lengths = truncation_lengths(len(data), CUTS)
    intact = hardening.Playback(name, data)
    seeking = hardening.Playback(name + " with seeks", data, hardening.random_seeks(name))
    cuts = [hardening.Playback("%s cut at %d of %d" % (name, length, len(data)), data[:length]) for length in lengths]
    test.play(data, [intact, seeking] + cuts)
    expected = FIXTURE_ENDINGS.get(name, "pictures")
    hardening.check_expected_ending(test, intact, expected)
    hardening.check_expected_ending(test, seeking, expected)
    for length, cut in zip(lengths, cuts):
        hardening.check_ending(test, cut, expected == "pictures" and length >= len(data) // 2)
    hardening.report("%s cut %d times" % (name, len(cuts)), cuts)


def play_corruptions(test, name):
    """The fixture with CORRUPTIONS seeded corruptions: each ends DONE or with a module error text.
    Beside them, copies damaged in one Cluster each (not the last: a Cluster must follow) play past
    the damage: the damage is reported, the playback ends DONE with pictures, and the reader gets
    to the file's last Cluster. (Pictures after the damage wait for the next key frame, which a
    short fixture may not have.)"""
    data = playersupport.media_bytes(name)
    copies = [hardening.Playback("%s corruption %d" % (name, index), copy)
              for index, copy in enumerate(corruptions(data, name, CORRUPTIONS))]
    clusters = data.count(CLUSTER_ID)
    damaged = [hardening.Playback("%s damaged in Cluster %d" % (name, cluster), playersupport.corrupt(name, cluster))
               for cluster in range(1, clusters - 1)] if FIXTURE_ENDINGS.get(name, "pictures") == "pictures" else []
    test.play(data, copies + damaged)
    for copy in copies:
        hardening.check_ending(test, copy, False)
    last_cluster_time = last_cluster_timecode(data) if damaged else 0
    for copy in damaged:
        test.assertEqual(copy.error, "video stream is corrupt", copy.describe())
        test.assertEqual(copy.final_state, hardening.vp.State.DONE, copy.describe())
        test.assertGreater(copy.pictures.writes, 0, copy.describe())
        test.assertGreaterEqual(copy.highest_downloaded, last_cluster_time, copy.describe())
    hardening.report("%s corrupted %d times" % (name, len(copies)), copies)
    hardening.report("%s damaged in one Cluster %d times" % (name, len(damaged)), damaged)


CLUSTER_ID = b"\x1f\x43\xb6\x75"
TIMECODE_ID = 0xE7


def last_cluster_timecode(data):
    """The last Cluster's timestamp in ns (the fixtures use the default 1 ms timecode scale)."""
    at = data.rindex(CLUSTER_ID) + 4
    at += playersupport.size_length(bytearray(data[at:at + 1])[0])
    assert bytearray(data[at:at + 1])[0] == TIMECODE_ID
    length = bytearray(data[at + 1:at + 2])[0] & 0x7F  # a one-byte size
    value = 0
    for byte in bytearray(data[at + 2:at + 2 + length]):
        value = value * 256 + byte
    return value * 1000000


def fixture_case(body, part=0, parts=1):
    """A test case that runs body(test, name) for every `parts`-th fixture from the `part`-th on
    (by name, so that ctest can run the parts side by side)."""
    class DamagedFixtures(hardening.HardeningTestCase):
        pass
    hardening.add_tests(DamagedFixtures, fixtures()[part::parts], body)
    return DamagedFixtures
