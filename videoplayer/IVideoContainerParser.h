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
    // The blocks of every subtitle track whose cues the module can show, unbounded (a cue is a
    // line of text), once the metadata is ready; null before and without such tracks.
    virtual FrameQueue<IEncodedFrame>* GetSubtitleQueue() { return nullptr; }
    virtual int GetError() = 0;  // a ContainerError
    // The file's tracks in file order and the ones played from, once the metadata is ready
    // (nothing before). Main thread.
    virtual uint32_t GetTrackCount() { return 0; }
    virtual const TrackDescription* GetTracks() { return nullptr; }
    virtual SelectedTracks GetSelectedTracks() { return SelectedTracks{}; }
    // In loop mode, the length of one pass of the file once the first has been read: pass k
    // plays from k times it on. 0 before, and without loop mode.
    virtual uint64_t GetLoopLength() { return 0; }
    // A time at or past `start` wrapped around passes of `passLength` (not 0) from `start`: where
    // a looped file's target lands in its first pass.
    static uint64_t WrapIntoFirstPass(uint64_t time, uint64_t start, uint64_t passLength) {
        return start + (time - start) % passLength;
    }
    // The audio tracks (once the metadata is ready), and a switch to the `ordinal`-th of them (-1
    // for none): the audio queue is emptied, GetAudioMetadata describes the new track from then
    // on, and its packets go to the audio queue from `readFrom` on (a seek marker first, those
    // before it flagged), read again from the Cluster before it while the other queues take
    // nothing they had already; the reader then reads on from where it stood. kNoReread: no
    // packets are read again. The caller has stopped whatever reads the audio metadata. False,
    // with nothing changed, before the metadata or for an ordinal out of range. Main thread.
    static constexpr uint64_t kNoReread = UINT64_MAX;
    virtual uint32_t GetAudioTrackCount() { return 0; }
    virtual bool SelectAudioTrack(int32_t /*ordinal*/, uint64_t /*readFrom*/) { return false; }
};

// Always accepts; null only when the parser cannot be allocated. `wantedTracks` is a mask of
// WantedTracks bits.
IVideoContainerParser* CreateVideoContainerParser(INoxStream* stream, uint32_t wantedTracks, int audioTrackIndex,
                                                  bool looped);
