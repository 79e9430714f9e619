"""Every fixture cut short at 50 evenly spread lengths, each played to its end with a waveOut sink
on the manual clock: it ends DONE or with one of the module's error texts, never with a crash, a
hang or leaked tracked memory, and a cut past the middle of a file that shows pictures still
shows some. The intact fixture plays beside them, once straight through and once with seeks at
random times."""
import hardening
import playersupport

CUTS = 50


class Truncated(hardening.HardeningTestCase):
    def play_cuts(self, name):
        data = playersupport.media_bytes(name)
        lengths = hardening.truncation_lengths(len(data), CUTS)
        intact = hardening.Playback(name, data)
        seeking = hardening.Playback(name + " with seeks", data, hardening.random_seeks(name))
        cuts = [hardening.Playback("%s cut at %d of %d" % (name, length, len(data)), data[:length])
                for length in lengths]
        self.play(data, [intact, seeking] + cuts)
        expected = hardening.FIXTURE_ENDINGS.get(name, "pictures")
        hardening.check_expected_ending(self, intact, expected)
        hardening.check_expected_ending(self, seeking, expected)
        for length, cut in zip(lengths, cuts):
            hardening.check_ending(self, cut, expected == "pictures" and length >= len(data) // 2)
        hardening.report("%s cut %d times" % (name, len(cuts)), cuts)


hardening.add_tests(Truncated, hardening.fixtures(), Truncated.play_cuts)

if __name__ == "__main__":
    import scripttest
    scripttest.main()
