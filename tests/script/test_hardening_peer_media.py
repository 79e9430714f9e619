"""Every real-world file of ../shared/peer-media (skipped when that folder is absent), played
straight to its end with a waveOut sink on the manual clock: a file with video the module decodes
reaches DONE with pictures shown, the others end DONE without pictures or with one of the module's
error texts; never a crash, a hang or leaked tracked memory."""
# ctest parts: 2
import peermedia
import scripttest

PeerMedia = peermedia.peer_media_case(False, *scripttest.part())

if __name__ == "__main__":
    scripttest.main()
