"""Every fixture cut short at 50 evenly spread lengths, each played to its end with a waveOut sink
on the manual clock: it ends DONE or with one of the module's error texts, never with a crash, a
hang or leaked tracked memory, and a cut past the middle of a file that shows pictures still shows
some. The intact fixture plays beside them, once straight through and once with seeks at random
times."""
# ctest parts: 2
import damagedfixtures
import scripttest

Truncated = damagedfixtures.fixture_case(damagedfixtures.play_cuts, *scripttest.part())

if __name__ == "__main__":
    scripttest.main()
