"""Every fixture with 50 seeded corruptions (bytes flipped, zeroed or set to all ones, runs of
noise, runs cut out or repeated), each played to its end with a waveOut sink on the manual clock:
it ends DONE or with one of the module's error texts, never with a crash, a hang or leaked tracked
memory."""
# ctest parts: 2
import damagedfixtures
import scripttest

Corrupted = damagedfixtures.fixture_case(damagedfixtures.play_corruptions, *scripttest.part())

if __name__ == "__main__":
    scripttest.main()
