// Placeholder until VpxDecoder is built: the factory refuses every input.
#include "IVideoDecoder.h"

IVideoDecoder* CreateVideoDecoder(const VideoMetadata*, FrameQueue<IEncodedFrame>*) { return nullptr; }
