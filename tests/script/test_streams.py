"""The host's streams: files, byte strings and growing streams, seen from scripts."""
import os
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import _vire_probe
import scripttest
import vire

CONTENT = b"0123456789abcdefghij"


def growing_stream_with(data):
    stream = vire.GrowingStream()
    stream.append(data[:7])
    stream.append(data[7:])
    stream.end()
    return stream


def wait_for_readers(stream, count=1):
    deadline = time.time() + 30
    while stream.waiting_readers < count:
        if time.time() > deadline:
            raise AssertionError("no reader came to wait")
        time.sleep(0.001)


class EveryStreamKind(scripttest.HostTestCase):
    def setUp(self):
        scripttest.HostTestCase.setUp(self)
        handle, self.path = tempfile.mkstemp()
        os.write(handle, CONTENT)
        os.close(handle)

    def tearDown(self):
        os.remove(self.path)
        scripttest.HostTestCase.tearDown(self)

    def streams(self):
        return [("file", vire.open_stream(self.path)), ("memory", vire.memory_stream(CONTENT)),
                ("growing", growing_stream_with(CONTENT))]

    def test_read_delivers_less_only_at_the_end(self):
        for kind, stream in self.streams():
            self.assertEqual(stream.size(), 20, kind)
            self.assertEqual(stream.read(4), b"0123", kind)
            self.assertEqual(stream.tell(), 4, kind)
            self.assertEqual(stream.read(100), CONTENT[4:], kind)
            self.assertEqual(stream.read(5), b"", kind)

    def test_seek_and_tell(self):
        cases = [  # offset, origin, result, the next bytes (None: the position stays)
            (5, 0, 5, b"567"), (-3, 1, 5, b"567"), (-2, 2, 18, b"ij"), (0, 2, 20, b""), (30, 0, 30, b""),
            (-1, 0, -1, None), (-40, 2, -1, None), (0, 7, -1, None),
        ]
        for kind, stream in self.streams():
            for offset, origin, result, following in cases:
                stream.seek(8)
                self.assertEqual(stream.seek(offset, origin), result, (kind, offset, origin))
                if following is None:
                    self.assertEqual(stream.tell(), 8, (kind, offset, origin))
                else:
                    self.assertEqual(stream.read(3), following, (kind, offset, origin))

    def test_stream_kinds_have_their_types(self):
        kinds = dict(self.streams())
        self.assertIsInstance(kinds["file"], vire.FileStream)
        self.assertIsInstance(kinds["memory"], vire.MemoryStream)
        self.assertIsInstance(kinds["growing"], vire.GrowingStream)

    def test_argument_errors(self):
        stream = vire.memory_stream(CONTENT)
        with self.assertRaises(OverflowError):
            stream.read(-1)
        with self.assertRaises(TypeError):
            stream.seek("0")
        with self.assertRaises(TypeError):
            vire.memory_stream(u"text")
        with self.assertRaises(TypeError):
            vire.GrowingStream().append(u"text")


class OpeningFiles(scripttest.HostTestCase):
    def test_a_missing_file_raises_a_clear_io_error(self):
        with self.assertRaises(IOError) as raised:
            vire.open_stream("/nonexistent/folder/video.webm")
        self.assertIn("No such file or directory", str(raised.exception))
        self.assertIn("/nonexistent/folder/video.webm", str(raised.exception))

    def test_a_folder_is_no_stream(self):
        with self.assertRaises(IOError):
            vire.open_stream(tempfile.gettempdir())


class GrowingStreams(scripttest.HostTestCase):
    def test_read_on_another_thread_waits_for_data_as_it_arrives(self):
        stream = vire.GrowingStream()
        chunks = []

        def read_all():
            while True:
                chunk = stream.read(8)
                chunks.append(chunk)
                if len(chunk) < 8:
                    return
        reader = threading.Thread(target=read_all)
        reader.start()
        sent = b""
        for piece in range(7):
            wait_for_readers(stream)  # read does not hold the interpreter lock while it waits
            data = (b"%c" % (ord("a") + piece)) * 3 if sys.version_info[0] >= 3 else chr(ord("a") + piece) * 3
            stream.append(data)
            sent += data
        wait_for_readers(stream)
        stream.end()
        reader.join(30)
        self.assertFalse(reader.is_alive())
        self.assertEqual(b"".join(chunks), sent)
        self.assertEqual([len(chunk) for chunk in chunks], [8, 8, 5])
        self.assertTrue(stream.ended)
        with self.assertRaises(ValueError):
            stream.append(b"late")

    def test_seeking_from_the_end_waits_for_the_end(self):
        stream = vire.GrowingStream()
        stream.append(b"abcdef")
        result = []
        seeker = threading.Thread(target=lambda: result.append(stream.seek(-2, 2)))
        seeker.start()
        wait_for_readers(stream)
        stream.append(b"gh")
        stream.end()
        seeker.join(30)
        self.assertEqual(result, [6])
        self.assertEqual(stream.read(10), b"gh")

    def test_ending_every_growing_stream_frees_blocked_readers(self):
        stream = vire.GrowingStream()
        stream.append(b"abc")
        result = []
        reader = threading.Thread(target=lambda: result.append(stream.read(100)))
        reader.start()
        wait_for_readers(stream)
        vire.end_growing_streams()
        reader.join(30)
        self.assertEqual(result, [b"abc"])

    def test_allocation_failure_adds_nothing(self):
        stream = vire.GrowingStream()
        stream.append(b"abc")
        vire.fail_allocations("GrowingStream::m_data", 1)
        with self.assertRaises(MemoryError):
            stream.append(b"x" * 100)
        self.assertEqual(stream.size(), 3)


class InterpreterShutdown(scripttest.HostTestCase):
    def test_open_growing_streams_are_ended_at_shutdown(self):
        script = textwrap.dedent("""
            import _vire_probe, vire
            stream = vire.GrowingStream()
            stream.append(b"abc")
            _vire_probe.start_reader(stream, 100)
            while stream.waiting_readers == 0:
                pass
            print("exiting")
        """)
        child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.time() + 60
        while child.poll() is None and time.time() < deadline:
            time.sleep(0.01)
        if child.poll() is None:
            child.kill()
            child.wait()
            self.fail("the interpreter did not finish: a reader stayed blocked")
        output = child.stdout.read().decode()
        child.stdout.close()
        child.stderr.close()
        self.assertEqual(child.returncode, 0)
        self.assertEqual(output.split(), ["exiting", "reader", "got", "3"])


if __name__ == "__main__":
    scripttest.main()
