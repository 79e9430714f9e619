"""Every other real-world file of ../shared/peer-media (skipped when that folder is absent), part
1 of 2, played straight to its end with a waveOut sink on the manual clock: a file with video
the module decodes reaches DONE with pictures shown, the others end DONE without pictures or with
one of the module's error texts; never a crash, a hang or leaked tracked memory."""
import peermedia
import scripttest

PeerMedia = peermedia.peer_media_case(with_seeks=False, part=0)

if __name__ == "__main__":
    scripttest.main()
