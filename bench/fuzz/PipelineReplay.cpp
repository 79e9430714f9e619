// Replays inputs through the whole-pipeline fuzz target without libFuzzer: every file named, and
// every file of every folder named (in name order), runs once through LLVMFuzzerTestOneInput.
//   pipeline_replay [--prefix HEX] PATH...
// --prefix puts the bytes HEX spells before each file that follows it (until the next
// --prefix), so that a media file plays with the sink, loop mode and actions they say
// (PipelineInput.h). A failing run aborts (a sanitizer report, the memory check, the watchdog);
// otherwise the command prints how many inputs ran and exits 0.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

bool ParseHex(const std::string& text, Bytes& bytes) {
    if (text.size() % 2 != 0) return false;
    bytes.clear();
    for (size_t at = 0; at < text.size(); at += 2) {
        const std::string pair = text.substr(at, 2);
        if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
        bytes.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
    }
    return true;
}

std::vector<std::filesystem::path> FilesOf(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) return {path};
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(path, error))
        if (entry.is_regular_file(error)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

bool Replay(const std::filesystem::path& file, const Bytes& prefix) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "pipeline_replay: cannot read %s\n", file.string().c_str());
        return false;
    }
    Bytes input = prefix;
    input.insert(input.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "pipeline_replay: %s (%zu bytes)\n", file.string().c_str(), input.size());
    LLVMFuzzerTestOneInput(input.data(), input.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Bytes prefix;
    int replayed = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--prefix") {
            if (i + 1 >= argc || !ParseHex(argv[i + 1], prefix)) {
                std::fprintf(stderr, "pipeline_replay: --prefix needs an even number of hex digits\n");
                return 2;
            }
            ++i;
            continue;
        }
        const std::vector<std::filesystem::path> files = FilesOf(argument);
        if (files.empty()) {
            std::fprintf(stderr, "pipeline_replay: %s holds no file\n", argument.c_str());
            return 2;
        }
        for (const auto& file : files) {
            if (!Replay(file, prefix)) return 2;
            ++replayed;
        }
    }
    std::printf("pipeline_replay: %d inputs replayed\n", replayed);
    return replayed > 0 ? 0 : 2;
}
