// Dav1dDecoder: AV1 decoding through libdav1d for the shared video pipeline (VideoDecoderBase),
// which runs its decode and conversion threads. dav1d decodes into the decoder's picture
// buffers (PictureBufferPool, through its picture allocator): a picture is written once by
// dav1d and read once by the conversion, never copied. Monochrome pictures are shown as 4:2:0
// whose chroma planes are one neutral row at stride 0.
//
// dav1d decodes on worker threads of its own, with pictures in flight on several of them: a
// picture comes out some blocks after its own went in, carrying its block's time and flags.
//
// Threads: the dav1d context belongs to DecodeThread alone; dav1d's frame threads give picture
// buffers back to the pool (which has a mutex of its own).
#pragma once

#include <dav1d/dav1d.h>

#include <cstdint>

#include "IEncodedFrame.h"
#include "Metadata.h"
#include "VideoDecoderBase.h"

class Dav1dDecoder final : public VideoDecoderBase {
public:
    // Made by CreateVideoDecoder (without a tap) for AV1 tracks; anything else is refused
    // (CodecUnsupported). Starts the pipeline's threads (CodecThreadStartFailed when one cannot
    // start). `threads` as VideoDecoderBase takes it.
    Dav1dDecoder(const VideoMetadata* metadata, FrameQueue<IEncodedFrame>* encodedFrames, PictureTap* tap = nullptr,
                 uint32_t threads = kThreadsFromPictureSize);
    ~Dav1dDecoder() override;
    Dav1dDecoder(const Dav1dDecoder&) = delete;
    Dav1dDecoder& operator=(const Dav1dDecoder&) = delete;

    // Pictures dav1d decodes at once on `threads` threads: the square root of the threads,
    // rounded up, as dav1d itself chooses (the rest work on tiles and rows of those pictures).
    // More would add latency and picture buffers for little gain.
    static uint32_t FrameDelayFor(uint32_t threads);

private:
    void OpenCodec() override;
    void CloseCodec() override;
    void DecodeBlock(const IEncodedFrame& block) override;
    void FlushCodec() override;
    void DrainCodec() override;

    void SendConfiguration();
    void Send(const uint8_t* data, uint32_t size, uint64_t timestamp, bool beforeSeekTarget);
    bool TakePicture();
    void HandlePicture(const Dav1dPicture& decoded);
    YuvFrame* ShowInPlace(const Dav1dPicture& decoded);

    static int AllocatePicture(Dav1dPicture* picture, void* pool);
    static void ReleasePicture(Dav1dPicture* picture, void* pool);

    Dav1dContext* m_context = nullptr;  // DecodeThread only; null when dav1d could not open
    // The sequence header OBUs of the track's CodecPrivate (empty without them), given to dav1d
    // before the first block and again after every flush, which forgets the sequence header.
    CodecInitializationData m_configurationObus;
    bool m_configurationDue = true;  // DecodeThread only
};
