// The demuxer: publishes the metadata and fills one packet queue per track on its reader thread.
#pragma once

#include <cstdint>

#include "FrameQueue.h"
#include "IEncodedFrame.h"
#include "Metadata.h"

class INoxStream;

class IVideoContainerParser {
public:
    // The video packet queue's count limit when no audio is demuxed beside it (no audio track,
    // or one whose decoder was refused): enough to keep the reader ahead of the decoder without
    // letting it read the whole file. With audio, the audio queue's span holds the reader back.
    static constexpr uint32_t kVideoPacketsWithoutAudio = 30;

    virtual ~IVideoContainerParser() = default;
    virtual bool IsMetadataReady() = 0;
    virtual const VideoMetadata* GetVideoMetadata() = 0;  // waits until published or failed
    virtual const AudioMetadata* GetAudioMetadata() = 0;
    virtual void Stop() = 0;  // finishes the audio, then the video packet queue
    // The end of the file on the timeline of its block times (0 when unknown, as for a live
    // stream): a file whose blocks start late ends that much later.
    virtual uint64_t GetDuration() = 0;
    // The time of the earliest first block of the tracks played (0 until the reader has read
    // one).
    virtual uint64_t GetStartTime() = 0;
    virtual uint64_t GetDownloadedMediaTime() = 0;
    virtual void Seek(uint64_t target) = 0;
    virtual FrameQueue<IEncodedFrame>* GetAudioQueue() = 0;
    virtual FrameQueue<IEncodedFrame>* GetVideoQueue() = 0;
    virtual int GetError() = 0;  // a ContainerError
};

// Always accepts; null only when the parser cannot be allocated. `wantedTracks` is a mask of
// WantedTracks bits.
IVideoContainerParser* CreateVideoContainerParser(INoxStream* stream, uint32_t wantedTracks, int audioTrackIndex,
                                                  bool looped);
