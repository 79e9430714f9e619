// The io adapter between nestegg and INoxStream: full, short and failed reads, 32-bit seeks,
// sign-extended positions.
#include <gtest/gtest.h>

#include <vector>

#include "MemoryStream.h"
#include "NestEggIo.h"

namespace {

std::vector<uint8_t> Counting(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

TEST(NesteggIo, ReadsAreFullShortOrFailed) {
    MemoryStream stream(Counting(10));
    nestegg_io io = MakeNestEggIo(&stream);
    uint8_t buffer[16] = {};
    EXPECT_EQ(io.read(buffer, 4, io.userdata), 1);
    EXPECT_EQ(buffer[3], 3);
    EXPECT_EQ(io.read(buffer, 0, io.userdata), 1);
    EXPECT_EQ(io.read(buffer, 7, io.userdata), 0);  // only 6 left: the end of the stream
    stream.Seek(0, 0);
    stream.FailReadsFrom(2);
    EXPECT_EQ(io.read(buffer, 4, io.userdata), -1);
}

TEST(NesteggIo, SeeksPassTheLow32BitsAndTheOrigin) {
    MemoryStream stream(Counting(100));
    nestegg_io io = MakeNestEggIo(&stream);
    EXPECT_EQ(io.seek(20, NESTEGG_SEEK_SET, io.userdata), 0);
    EXPECT_EQ(io.tell(io.userdata), 20);
    EXPECT_EQ(io.seek(5, NESTEGG_SEEK_CUR, io.userdata), 0);
    EXPECT_EQ(io.tell(io.userdata), 25);
    EXPECT_EQ(io.seek(-10, NESTEGG_SEEK_END, io.userdata), 0);
    EXPECT_EQ(io.tell(io.userdata), 90);
    EXPECT_EQ(io.seek((int64_t{1} << 32) + 16, NESTEGG_SEEK_SET, io.userdata), 0);
    EXPECT_EQ(stream.LastSeekOffset(), 16);
    EXPECT_EQ(io.tell(io.userdata), 16);
    EXPECT_EQ(io.seek(int64_t{0x80000000}, NESTEGG_SEEK_SET, io.userdata), 1);  // a negative 32-bit offset
    EXPECT_EQ(io.seek(-1, NESTEGG_SEEK_SET, io.userdata), 1);
}

// A stream whose position reads as negative, to see the sign carried into 64 bits.
class NegativeTellStream final : public INoxStream {
public:
    int32_t Read(void*, uint32_t) override { return -1; }
    int32_t Write(const void*, uint32_t) override { return -1; }
    int32_t Seek(int32_t, int32_t) override { return -1; }
    int32_t Tell() override { return -5; }
    int32_t GetSize() override { return 0; }
};

TEST(NesteggIo, TellIsSignExtended) {
    NegativeTellStream stream;
    nestegg_io io = MakeNestEggIo(&stream);
    EXPECT_EQ(io.tell(io.userdata), -5);
    nestegg* context = nullptr;
    EXPECT_EQ(nestegg_init(&context, io, nullptr, -1), -1);  // a stream without a position cannot open
    EXPECT_EQ(context, nullptr);
}

}  // namespace
