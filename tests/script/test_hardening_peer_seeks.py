"""Every real-world file of ../shared/peer-media (skipped when that folder is absent), played to
its end with a waveOut sink on the manual clock and three seeks at random times, each to a random
point of the file: it ends as it does without the seeks (DONE with pictures for a file with
video the module decodes), never with a crash, a hang or leaked tracked memory."""
import sys

import hardening


class PeerSeeks(hardening.PeerMediaTestCase):
    seeks = staticmethod(hardening.random_seeks)

    def play_file(self, name):
        playback = hardening.PeerMediaTestCase.play_file(self, name)
        sys.stderr.write("%s: %d seeks made\n" % (name, playback.seeks_done))


hardening.add_tests(PeerSeeks, hardening.peer_files(), PeerSeeks.play_file)

if __name__ == "__main__":
    import scripttest
    scripttest.main()
