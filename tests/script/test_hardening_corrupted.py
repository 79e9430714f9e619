"""Every fixture with 50 seeded corruptions (bytes flipped, zeroed or set to all ones, runs of
noise, runs cut out or repeated), each played to its end with a waveOut sink on the manual
clock: it ends DONE or with one of the module's error texts, never with a crash, a hang or leaked
tracked memory."""
import hardening
import playersupport

CORRUPTIONS = 50


class Corrupted(hardening.HardeningTestCase):
    def play_corruptions(self, name):
        data = playersupport.media_bytes(name)
        copies = [hardening.Playback("%s corruption %d" % (name, index), copy)
                  for index, copy in enumerate(hardening.corruptions(data, name, CORRUPTIONS))]
        self.play(data, copies)
        for copy in copies:
            hardening.check_ending(self, copy, False)
        hardening.report("%s corrupted %d times" % (name, len(copies)), copies)


hardening.add_tests(Corrupted, hardening.fixtures(), Corrupted.play_corruptions)

if __name__ == "__main__":
    import scripttest
    scripttest.main()
