// The unpaced video pipeline as a command, for timing the whole process against vpxdec (AV1: the
// dav1d tool) with an outside timer (bench/run-pipeline-bench, bench/README.md):
//   PipelineDecode [--threads N] FILE     decodes every picture to BGRA and prints the count
//   PipelineDecode --alpha-ivf OUT FILE   writes the alpha stream (each block's additional
//                                         data) as an IVF file that vpxdec reads
// N = 0 (the default) lets the decoder choose from the picture size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PipelineSupport.h"

namespace {

void PutLittleEndian(std::FILE* file, uint64_t value, int bytes) {
    for (int index = 0; index < bytes; ++index) std::fputc(static_cast<int>((value >> (8 * index)) & 0xFF), file);
}

// IVF: a 32-byte file header, then per picture its size, its time and its bytes.
bool WriteAlphaIvf(const std::string& path, const std::string& output) {
    std::FILE* file = std::fopen(output.c_str(), "wb");
    if (file == nullptr) return false;
    uint64_t pictures = 0;
    const bool parsed = BenchPipeline::WithParser(path, [&](IVideoContainerParser& parser) {
        const VideoMetadata& metadata = *parser.GetVideoMetadata();
        std::fwrite("DKIF", 1, 4, file);
        PutLittleEndian(file, 0, 2);
        PutLittleEndian(file, 32, 2);
        std::fwrite(metadata.codec == VideoCodecVP8 ? "VP80" : "VP90", 1, 4, file);
        PutLittleEndian(file, metadata.width, 2);
        PutLittleEndian(file, metadata.height, 2);
        PutLittleEndian(file, 1000000000, 4);  // time base: nanoseconds
        PutLittleEndian(file, 1, 4);
        PutLittleEndian(file, 0, 4);  // picture count: left open
        PutLittleEndian(file, 0, 4);
        while (FramePtr<IEncodedFrame> block = parser.GetVideoQueue()->Pop()) {
            const uint8_t* data = nullptr;
            uint32_t size = 0;
            if (block->IsMarker() || !block->GetAdditionalData(&data, &size)) continue;
            PutLittleEndian(file, size, 4);
            PutLittleEndian(file, block->GetTimestamp(), 8);
            std::fwrite(data, 1, size, file);
            ++pictures;
        }
    });
    std::fclose(file);
    std::printf("alpha pictures %llu\n", static_cast<unsigned long long>(pictures));
    return parsed && pictures > 0;
}

int Usage() {
    std::fprintf(stderr, "usage: PipelineDecode [--threads N] FILE | PipelineDecode --alpha-ivf OUT FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t threads = VpxDecoder::kThreadsFromPictureSize;
    std::string alphaOutput;
    int next = 1;
    for (; next + 1 < argc; next += 2) {
        if (std::strcmp(argv[next], "--threads") == 0)
            threads = static_cast<uint32_t>(std::strtoul(argv[next + 1], nullptr, 10));
        else if (std::strcmp(argv[next], "--alpha-ivf") == 0)
            alphaOutput = argv[next + 1];
        else
            return Usage();
    }
    if (next != argc - 1) return Usage();
    const std::string path = argv[next];
    if (!BenchPipeline::Exists(path)) {
        std::fprintf(stderr, "missing %s\n", path.c_str());
        return 1;
    }
    if (!alphaOutput.empty()) return WriteAlphaIvf(path, alphaOutput) ? 0 : 1;
    const BenchPipeline::DecodeResult result = BenchPipeline::DecodeFile(path, threads);
    std::printf("pictures %llu threads %u yuv_frames %llu video_frames %llu\n",
                static_cast<unsigned long long>(result.pictures), result.threads,
                static_cast<unsigned long long>(result.yuvFrames), static_cast<unsigned long long>(result.videoFrames));
    return result.pictures > 0 ? 0 : 1;
}
