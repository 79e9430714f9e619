// What the decoder benchmarks share: one unpaced run of a file through the module's parser
// (video only, on its own thread) and a VpxDecoder (Dav1dDecoder for AV1), with a consumer that gives every picture
// back as soon as it arrives. Set-up and teardown are part of a run, as they are of vpxdec's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "FrameQueue.h"
#include "IVideoContainerParser.h"
#include "Dav1dDecoder.h"
#include "NOXMemory.h"
#include "NoxThread.h"
#include "VireRuntimeControl.h"
#include "VireRuntimeObjects.h"
#include "VpxDecoder.h"

namespace BenchPipeline {

struct DecodeResult {
    uint64_t pictures = 0;
    uint32_t threads = 0;
    // Pictures of each kind that the decoder holds at the end (none is freed at constant
    // geometry, so this is what it ever allocated).
    uint64_t yuvFrames = 0;
    uint64_t videoFrames = 0;
};

inline bool Exists(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

// Calls `use(parser)` with a parser of the file's video track whose metadata is ready.
template <class Use>
bool WithParser(const std::string& path, Use use) {
    IVireStream* stream = VireRuntime::OpenFileStream(path.c_str(), nullptr);
    if (stream == nullptr) return false;
    IVideoContainerParser* parser = CreateVideoContainerParser(stream->GetNoxStream(), WantVideoTrack, 0, false);
    const bool ready = parser != nullptr && parser->GetVideoMetadata() != nullptr && parser->GetVideoQueue() != nullptr;
    if (ready) use(*parser);
    if (parser != nullptr) parser->Stop();
    NoxDeleteTracked(parser);
    stream->Release();
    return ready;
}

// The track's decoder, as the factory makes it, with `threads` as it takes them.
inline VideoDecoderBase* MakeDecoder(IVideoContainerParser& parser, uint32_t threads) {
    if (parser.GetVideoMetadata()->codec == VideoCodecAV1)
        return NOX_NEW(Dav1dDecoder, "Bench/Dav1dDecoder", parser.GetVideoMetadata(), parser.GetVideoQueue(), nullptr,
                       threads);
    return NOX_NEW(VpxDecoder, "Bench/VpxDecoder", parser.GetVideoMetadata(), parser.GetVideoQueue(), nullptr,
                   threads);
}

// One decode of the whole file; `threads` as the decoder takes them (0: chosen from the size).
inline DecodeResult DecodeFile(const std::string& path, uint32_t threads) {
    DecodeResult result;
    WithParser(path, [&](IVideoContainerParser& parser) {
        VideoDecoderBase* decoder = MakeDecoder(parser, threads);
        if (decoder == nullptr) return;
        result.threads = decoder->GetThreadCount();
        while (FramePtr<VideoFrame> picture = decoder->GetFrameQueue()->Pop()) ++result.pictures;
        result.yuvFrames = VireRuntime::MemoryOfTag("VpxDecoder::YuvFrame").liveBlocks;
        result.videoFrames = VireRuntime::MemoryOfTag("VideoFrame").liveBlocks;
        decoder->GetFrameQueue()->Finish();
        parser.Stop();
        NoxDeleteTracked(decoder);
    });
    return result;
}

}  // namespace BenchPipeline
