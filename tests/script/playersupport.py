"""Shared by the player's script tests: fixture paths, ticking helpers, a texture maker for
on_create_textures, the manual clock as a context, and the fixtures' independent decode."""
import contextlib
import hashlib
import os
import shutil
import subprocess
import sys
import time

import lumen
import vire

MEDIA_DIR = os.environ.get("VP_MEDIA_DIR", os.path.join("tests", "media"))
MS = 1000000


def media(name):
    return os.path.join(MEDIA_DIR, name)


def media_bytes(name):
    with open(media(name), "rb") as handle:
        return handle.read()


def webm_doctype(name):
    """A Matroska fixture with its DocType rewritten as "webm" (padded with NULs, so that nothing
    moves): the module reads WebM only, and the blocks of such a file are read as they stand."""
    data = media_bytes(name)
    doctype = b"\x42\x82\x88matroska"
    assert data.count(doctype) == 1
    return data.replace(doctype, b"\x42\x82\x88webm\x00\x00\x00\x00")


def tick_until(condition, guard_s=30.0, each_tick=None):
    """Ticks (about once a millisecond) until condition() holds; False when the guard ran out."""
    deadline = time.time() + guard_s
    while time.time() < deadline:
        vire.tick()
        if each_tick is not None:
            each_tick()
        if condition():
            return True
        time.sleep(0.001)
    return condition()


def play_to_end(player, each_tick=None, guard_s=30.0):
    import _videoplayer
    return tick_until(lambda: player.state == _videoplayer.State.DONE, guard_s, each_tick)


class TextureMaker(object):
    """An on_create_textures callable that assigns a new texture of the size asked for."""

    def __init__(self):
        self.textures = []
        self.calls = []

    def __call__(self, player, width, height):
        self.calls.append((width, height))  # not the player: that would keep it alive
        self.textures[:] = [lumen.LumTextureRes(width, height)]
        player.bgra_texture = self.textures[0]

    @property
    def texture(self):
        return self.textures[0] if self.textures else None


def without_first_buffering(states):
    """The states a player reported, its first INITIAL_BUFFERING left out: the tick that sees the
    metadata makes the decoders and goes on to buffer, and whether they have filled their outputs
    by then (PLAYING within that tick, INITIAL_BUFFERING never reported) depends on how their
    threads ran, not on the clock."""
    import _videoplayer as vp
    if states[:2] == [vp.State.PARSING_METADATA, vp.State.INITIAL_BUFFERING]:
        return states[:1] + states[2:]
    return list(states)


@contextlib.contextmanager
def manual_clock():
    vire.set_manual_clock(True)
    try:
        yield
    finally:
        vire.set_manual_clock(False)


def corrupt(name, cluster=2):
    """The fixture with the ID of the first element after one Cluster's Timecode zeroed: the rest
    of that Cluster cannot be parsed."""
    data = bytearray(media_bytes(name))
    start = -1
    for _ in range(cluster + 1):
        start = data.index(b"\x1f\x43\xb6\x75", start + 1)
    timecode = start + 4 + size_length(data[start + 4])
    assert data[timecode] == 0xE7
    data[timecode + 2 + (data[timecode + 1] & 0x7F)] = 0  # after a Timecode with a one-byte size
    return bytes(data)


def size_length(first):
    """The length of the EBML size that starts with this byte."""
    length = 1
    while length <= 8 and not first & (0x80 >> (length - 1)):
        length += 1
    return length


def vpxdec_pictures(name, width, height):
    """The fixture's pictures as vpxdec decodes them (I420 planes, one bytes per picture), each
    checked against the committed plane digests; None when vpxdec is not installed."""
    vpxdec = shutil.which("vpxdec") if hasattr(shutil, "which") else None
    if vpxdec is None:
        for folder in os.environ.get("PATH", "").split(os.pathsep):
            if os.path.exists(os.path.join(folder, "vpxdec")):
                vpxdec = os.path.join(folder, "vpxdec")
    if vpxdec is None:
        return None
    raw = subprocess.check_output([vpxdec, "--i420", "-o", "-", media(name)], stderr=open(os.devnull, "w"))
    luma = width * height
    size = luma * 3 // 2
    pictures = [raw[i:i + size] for i in range(0, len(raw), size)]
    with open(media(name) + ".video.md5") as digests:
        for line, picture in zip(digests, pictures):
            fields = line.split()
            planes = (picture[:luma], picture[luma:luma + luma // 4], picture[luma + luma // 4:])
            assert [hashlib.md5(plane).hexdigest() for plane in planes] == fields[2:5], line
    return pictures


def run_child_interpreter(test, script, guard_s=120.0):
    """Runs `script` in a child interpreter, with the media folder as its argument, and returns
    what it printed, stripped; fails the test when the child hangs (the guard stops a hang only)
    or exits with an error."""
    process = subprocess.Popen([sys.executable, "-c", script, MEDIA_DIR],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.time() + guard_s
    while process.poll() is None and time.time() < deadline:
        time.sleep(0.05)
    if process.poll() is None:
        process.kill()
        process.wait()
        test.fail("the interpreter hung at exit")
    output, errors = process.communicate()
    test.assertEqual(process.returncode, 0, errors.decode("utf-8", "replace"))
    return output.decode().strip()
