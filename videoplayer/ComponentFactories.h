// The factories through which the controller obtains its parser and decoders. They default to
// the real ones; tests swap in fakes so that the controller runs without files or threads.
#pragma once

#include <cstdint>

#include "IAudioDecoder.h"
#include "IVideoContainerParser.h"
#include "IVideoDecoder.h"

struct ComponentFactories {
    IVideoContainerParser* (*createParser)(INoxStream* stream, uint32_t wantedTracks, int audioTrackIndex,
                                           bool looped) = CreateVideoContainerParser;
    IVideoDecoder* (*createVideoDecoder)(const VideoMetadata* metadata,
                                         FrameQueue<IEncodedFrame>* packets) = CreateVideoDecoder;
    IAudioDecoder* (*createAudioDecoder)(const AudioMetadata* metadata,
                                         FrameQueue<IEncodedFrame>* packets) = CreateAudioDecoder;
};

// The table in use; read on the main thread whenever a controller creates a component.
ComponentFactories& TheComponentFactories();
