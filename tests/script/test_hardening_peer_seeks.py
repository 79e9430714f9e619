"""Every real-world file of ../shared/peer-media (skipped when that folder is absent), played to
its end with a waveOut sink on the manual clock and three seeks at random times, each to a random
point of the file: it ends as it does without the seeks (DONE with pictures for a file with video
the module decodes), never with a crash, a hang or leaked tracked memory."""
# ctest parts: 2
import peermedia
import scripttest

PeerSeeks = peermedia.peer_media_case(True, *scripttest.part())

if __name__ == "__main__":
    scripttest.main()
