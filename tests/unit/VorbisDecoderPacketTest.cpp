// What the decoder hands libvorbis, seen by wrapping the two packet entry points: this test
// binary's definitions take the place of the library's, record each call and pass it on. On
// Linux they interpose on the shared library; on Windows, where libvorbis is linked statically,
// the link sends the calls to them (--wrap, tests/CMakeLists.txt) and they call the originals.
#include <gtest/gtest.h>

#if defined(__linux__) || defined(_WIN32)

#if defined(__linux__)
#include <dlfcn.h>
#endif
#include <vorbis/codec.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "VorbisDecoderTestSupport.h"

namespace {

struct FedPacket {
    const unsigned char* data;
    long bytes;
    long b_o_s;
    long e_o_s;
    int64_t granulepos;
    int64_t packetno;
};

std::atomic<bool> g_recording{false};
std::mutex g_fedMutex;
std::vector<FedPacket> g_headers;
std::vector<FedPacket> g_audio;

void Record(std::vector<FedPacket>& list, const ogg_packet* packet) {
    if (!g_recording.load() || packet == nullptr) return;
    std::lock_guard<std::mutex> lock(g_fedMutex);
    list.push_back({packet->packet, packet->bytes, packet->b_o_s, packet->e_o_s, packet->granulepos, packet->packetno});
}

// The library's own entry points, which the wrappers below pass each call on to.
#if defined(__linux__)
template <class F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
int OriginalSynthesis(vorbis_block* block, ogg_packet* packet) {
    static const auto next = Next<int (*)(vorbis_block*, ogg_packet*)>("vorbis_synthesis");
    return next(block, packet);
}
int OriginalHeaderIn(vorbis_info* info, vorbis_comment* comment, ogg_packet* packet) {
    static const auto next = Next<int (*)(vorbis_info*, vorbis_comment*, ogg_packet*)>("vorbis_synthesis_headerin");
    return next(info, comment, packet);
}
#define VP_WRAPPER(name) name
#else
extern "C" int __real_vorbis_synthesis(vorbis_block* block, ogg_packet* packet);
extern "C" int __real_vorbis_synthesis_headerin(vorbis_info* info, vorbis_comment* comment, ogg_packet* packet);
int OriginalSynthesis(vorbis_block* block, ogg_packet* packet) { return __real_vorbis_synthesis(block, packet); }
int OriginalHeaderIn(vorbis_info* info, vorbis_comment* comment, ogg_packet* packet) {
    return __real_vorbis_synthesis_headerin(info, comment, packet);
}
#define VP_WRAPPER(name) __wrap_##name
#endif

}  // namespace

extern "C" int VP_WRAPPER(vorbis_synthesis)(vorbis_block* block, ogg_packet* packet) {
    Record(g_audio, packet);
    return OriginalSynthesis(block, packet);
}

extern "C" int VP_WRAPPER(vorbis_synthesis_headerin)(vorbis_info* info, vorbis_comment* comment, ogg_packet* packet) {
    Record(g_headers, packet);
    return OriginalHeaderIn(info, comment, packet);
}

namespace {

using namespace VorbisTest;

class Recording {
public:
    Recording() {
        std::lock_guard<std::mutex> lock(g_fedMutex);
        g_headers.clear();
        g_audio.clear();
        g_recording.store(true);
    }
    ~Recording() { g_recording.store(false); }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    std::vector<FedPacket> Headers() {
        std::lock_guard<std::mutex> lock(g_fedMutex);
        return g_headers;
    }
    std::vector<FedPacket> Audio() {
        std::lock_guard<std::mutex> lock(g_fedMutex);
        return g_audio;
    }
};

TEST(VorbisDecoderPackets, HeadersArePacketsZeroToTwoWithOnlyTheFirstBeginningTheStream) {
    TestSupport::MemoryBalance balance;
    const VorbisStream stream = EncodeVorbis(2, 44100, 4410, ChannelTones(44100));
    Recording recording;
    DecoderRig rig(stream);
    const std::vector<FedPacket> headers = recording.Headers();
    ASSERT_EQ(headers.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(headers[i].data, rig.metadata.codecData[i].data);
        EXPECT_EQ(headers[i].bytes, static_cast<long>(rig.metadata.codecData[i].size));
        EXPECT_EQ(headers[i].b_o_s, i == 0 ? 1 : 0);
        EXPECT_EQ(headers[i].e_o_s, 0);
        EXPECT_EQ(headers[i].granulepos, 0);
        EXPECT_EQ(headers[i].packetno, static_cast<int64_t>(i));
    }
}

// Laced frames go in lace order, every frame fed takes the next number whatever libvorbis makes
// of it; a block before the seek target is fed too (its samples may reach past the target, and
// it primes the synthesis for the next).
TEST(VorbisDecoderPackets, FramesAreFedInOrderWithConsecutiveNumbers) {
    TestSupport::MemoryBalance balance;
    const VorbisStream stream = EncodeVorbis(2, 44100, 44100, ChannelTones(44100));
    ASSERT_GE(stream.packets.size(), 12u);
    const Bytes junk = {0xff, 0x13, 0x37};
    std::vector<IEncodedFrame*> blocks = {
        Block(PacketTime(0), {stream.packets[0]}),
        Block(PacketTime(1), {stream.packets[1], stream.packets[2], stream.packets[3]}),
        Block(PacketTime(4), {stream.packets[4]}, /*beforeSeekTarget=*/true),
        Block(PacketTime(5), {junk, stream.packets[5]}),
        Block(PacketTime(6), {}),
        Block(PacketTime(7), {stream.packets[6], stream.packets[7]}),
    };
    // What each frame fed must be, in order: its block and lace index.
    const std::vector<std::pair<size_t, uint32_t>> fedFrames = {{0, 0}, {1, 0}, {1, 1}, {1, 2}, {2, 0},
                                                                {3, 0}, {3, 1}, {5, 0}, {5, 1}};
    std::vector<const uint8_t*> expectedData;  // compared as addresses only, never read
    for (const auto& fed : fedFrames) {
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        ASSERT_TRUE(blocks[fed.first]->GetFrameData(fed.second, &data, &size));
        expectedData.push_back(data);
    }
    Recording recording;
    DecoderRig rig(stream);
    for (IEncodedFrame* block : blocks) rig.input.Push(block);
    rig.input.Finish();
    ASSERT_TRUE(rig.WaitForOutputFinished());

    const std::vector<FedPacket> audio = recording.Audio();
    ASSERT_EQ(audio.size(), fedFrames.size());
    for (size_t i = 0; i < audio.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(audio[i].data, expectedData[i]);
        EXPECT_EQ(audio[i].packetno, static_cast<int64_t>(3 + i));
        EXPECT_EQ(audio[i].b_o_s, 0);
        EXPECT_EQ(audio[i].e_o_s, 0);
        EXPECT_EQ(audio[i].granulepos, -1);
    }
}

}  // namespace

#endif  // __linux__ || _WIN32
