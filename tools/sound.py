"""What the audio sink played, as a 16-bit PCM WAV file (the standard library's wave module)."""
import array
import sys
import wave

ENGINE_RATE = 48000  # the host engine's channels: interleaved stereo float32 at 48 kHz
ENGINE_CHANNELS = 2
# The runtime's stand-in devices keep this many values of what they played; the rest is not kept.
CAPTURE_LIMIT_VALUES = 16 << 20


class Recording(object):
    """Interleaved little-endian 16-bit samples with their format."""

    def __init__(self, channels, rate, samples):
        self.channels = channels
        self.rate = rate
        self.samples = samples
        self.full = len(samples) // 2 >= CAPTURE_LIMIT_VALUES  # the capture stopped there

    @property
    def frames(self):
        return len(self.samples) // (2 * self.channels) if self.channels else 0

    @property
    def seconds(self):
        return float(self.frames) / self.rate if self.rate else 0.0


def _to_bytes(values):
    if sys.byteorder != "little":
        values.byteswap()
    return values.tobytes() if hasattr(values, "tobytes") else values.tostring()


def _from_bytes(typecode, data):
    values = array.array(typecode)
    if hasattr(values, "frombytes"):
        values.frombytes(data)
    else:
        values.fromstring(data)
    if sys.byteorder != "little":
        values.byteswap()
    return values


def from_waveout(capture):
    """vire.waveout_capture(): (channels, rate, 16-bit samples as bytes)."""
    channels, rate, samples = capture
    return Recording(channels, rate, samples)


def from_engine(floats):
    """sonus2.captured(channel): stereo float32 bytes. The sink made each float from a 16-bit
    sample as s / 32768, so s = f * 32768 gives the samples back exactly; resampled audio is
    rounded to the nearest step and clamped."""
    values = _from_bytes("f", floats)
    samples = array.array("h", [max(-32768, min(32767, int(round(value * 32768.0)))) for value in values])
    return Recording(ENGINE_CHANNELS, ENGINE_RATE, _to_bytes(samples))


def write_wav(path, recording):
    out = wave.open(path, "wb")
    try:
        out.setnchannels(recording.channels)
        out.setsampwidth(2)
        out.setframerate(recording.rate)
        out.writeframes(recording.samples)
    finally:
        out.close()
