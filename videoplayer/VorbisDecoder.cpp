// Placeholder until VorbisDecoder is built: the factory refuses every input.
#include "IAudioDecoder.h"

IAudioDecoder* CreateAudioDecoder(const AudioMetadata*, FrameQueue<IEncodedFrame>*) { return nullptr; }
