// The runtime's streams: reading, seeking and telling on every kind, and a growing stream fed
// while another thread reads it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

#include "TestSupport.h"
#include "VireRuntimeObjects.h"

namespace {

const std::string kContent = "0123456789abcdefghij";  // 20 bytes

// Holds a function that opens the stream rather than an open stream, so the loop below has just
// one kind open at a time.
struct StreamKind {
    const char* name;
    std::function<IVireStream*()> open;
};

class TempFile {
public:
    TempFile() {
        // mkstemp replaces the six X characters in place, so the path has to be a writable array.
        // It also creates and opens the file; the descriptor is closed after writing, and only the
        // name is kept for the streams to open.
        char path[] = "/tmp/runtime-stream-XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, kContent.data(), kContent.size()), static_cast<ssize_t>(kContent.size()));
        close(fd);
        m_path = path;
    }
    ~TempFile() { std::remove(m_path.c_str()); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// The file entry captures the TempFile by reference, so the TempFile must outlive the returned
// list.
std::vector<StreamKind> Kinds(const TempFile& file) {
    return {
        {"file", [&file] { return VireRuntime::OpenFileStream(file.Path().c_str(), nullptr); }},
        {"memory", [] { return VireRuntime::CreateMemoryStream(kContent.data(), kContent.size()); }},
        {"growing",
         [] {
             // The content goes in as 7 and then 13 bytes, so a read can cross the seam between
             // two pieces. End is needed before the stream is handed out, because reads past the
             // content and seeks from the end would otherwise wait for more.
             IVireGrowingStream* stream = VireRuntime::CreateGrowingStream();
             stream->Append(kContent.data(), 7);
             stream->Append(kContent.data() + 7, kContent.size() - 7);
             stream->End();
             return stream;
         }},
    };
}

// Trims the text to the number of bytes really read. A negative result becomes an empty string, so
// callers of this helper cannot tell an error from the end of the stream.
std::string ReadString(INoxStream* stream, uint32_t count) {
    std::string text(count, '\0');
    int32_t got = stream->Read(&text[0], count);
    text.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return text;
}

TEST(RuntimeStream, EveryKindReadsSeeksAndTells) {
    TestSupport::MemoryBalance balance;
    TempFile file;
    struct SeekCase {
        int32_t offset, origin, result;
        const char* next;  // the next three bytes, when the seek succeeds
    };
    // Origins 0, 1 and 2 count from the start, the current position and the end. From position 8,
    // {-3, 1} gives 5, and {-2, 2} gives 20 - 2 = 18. A position past the end, such as 30, is
    // allowed and reads nothing; a position below zero or an unknown origin gives -1.
    const SeekCase cases[] = {
        {5, 0, 5, "567"},   {-3, 1, 5, "567"},  {-2, 2, 18, "ij"}, {0, 2, 20, ""},  {30, 0, 30, ""},
        {-1, 0, -1, nullptr}, {-40, 2, -1, nullptr}, {0, 3, -1, nullptr},
    };
    for (const StreamKind& kind : Kinds(file)) {
        SCOPED_TRACE(kind.name);
        IVireStream* stream = kind.open();
        ASSERT_NE(stream, nullptr);
        INoxStream* bytes = stream->GetNoxStream();
        EXPECT_EQ(bytes->GetSize(), 20);
        EXPECT_EQ(ReadString(bytes, 4), "0123");
        EXPECT_EQ(bytes->Tell(), 4);
        EXPECT_EQ(ReadString(bytes, 100), kContent.substr(4));  // short only at the end
        EXPECT_EQ(ReadString(bytes, 5), "");
        EXPECT_EQ(bytes->Write("x", 1), -1);
        for (const SeekCase& seek : cases) {
            SCOPED_TRACE(std::to_string(seek.offset) + "/" + std::to_string(seek.origin));
            // Every case starts from 8, which gives relative seeks a known base and lets a failed
            // seek be seen to change nothing.
            bytes->Seek(8, 0);
            EXPECT_EQ(bytes->Seek(seek.offset, seek.origin), seek.result);
            if (seek.next == nullptr) {
                EXPECT_EQ(bytes->Tell(), 8);  // a failed seek leaves the position
                continue;
            }
            EXPECT_EQ(bytes->Tell(), seek.result);
            EXPECT_EQ(ReadString(bytes, 3), seek.next);
        }
        stream->Release();
    }
}

TEST(RuntimeStream, MissingFileGivesTheErrorNumber) {
    int error = 0;
    EXPECT_EQ(VireRuntime::OpenFileStream("/nonexistent/dir/file.webm", &error), nullptr);
    EXPECT_EQ(error, ENOENT);
    // An existing path is not enough: a directory is refused as well, with its own error number.
    EXPECT_EQ(VireRuntime::OpenFileStream("/tmp", &error), nullptr);
    EXPECT_EQ(error, EISDIR);
}

TEST(RuntimeStream, GrowingStreamReadWaitsForTheWholeCountUntilTheEnd) {
    TestSupport::MemoryBalance balance;
    IVireGrowingStream* stream = VireRuntime::CreateGrowingStream();
    std::vector<int32_t> counts;
    std::string received;
    std::thread reader([&] {
        char buffer[8];
        int32_t got;
        // A full 8 bytes means there may be more; the first shorter read marks the end and stops
        // the loop.
        do {
            got = stream->Read(buffer, sizeof buffer);
            counts.push_back(got);
            received.append(buffer, got > 0 ? static_cast<size_t>(got) : 0);
        } while (got == static_cast<int32_t>(sizeof buffer));
    });
    std::string sent;
    // Each piece is added only once the reader is blocked, so it wakes to 3 new bytes at a time. A
    // read of 8 has to go on waiting through such partial amounts; returning early would show up
    // as extra short counts.
    for (int piece = 0; piece < 7; ++piece) {
        while (stream->GetWaitingReaders() == 0) std::this_thread::yield();  // the reader is blocked
        std::string chunk(3, static_cast<char>('a' + piece));
        ASSERT_TRUE(stream->Append(chunk.data(), chunk.size()));
        sent += chunk;
    }
    while (stream->GetWaitingReaders() == 0) std::this_thread::yield();
    // 7 pieces of 3 make 21 bytes. Two full reads take 16, and ending the stream lets the waiting
    // third read return the remaining 5.
    stream->End();
    // The reader fills counts and received without a lock, so they may be looked at only after the
    // join.
    reader.join();
    EXPECT_EQ(received, sent);
    EXPECT_EQ(counts, (std::vector<int32_t>{8, 8, 5}));  // 21 bytes: one short read, at the end
    EXPECT_FALSE(stream->Append("x", 1));                 // nothing is added after the end
    stream->Release();
}

TEST(RuntimeStream, EndingAllGrowingStreamsReleasesBlockedReaders) {
    TestSupport::MemoryBalance balance;
    IVireGrowingStream* stream = VireRuntime::CreateGrowingStream();
    stream->Append("abc", 3);
    int32_t got = 0;
    int32_t seek = 0;
    std::thread reader([&] {
        char buffer[16];
        // Asks for 16 bytes when 3 are there, so it blocks until the stream is ended and then
        // returns those 3. The seek that follows lands on 3 - 1 = 2.
        got = stream->Read(buffer, sizeof buffer);
        seek = stream->Seek(-1, 2);  // from the end: needs the end
    });
    while (stream->GetWaitingReaders() == 0) std::this_thread::yield();
    VireRuntime::EndAllGrowingStreams();
    reader.join();
    EXPECT_EQ(got, 3);
    EXPECT_EQ(seek, 2);
    EXPECT_TRUE(stream->IsEnded());
    stream->Release();
}

TEST(RuntimeStream, GrowingStreamAppendThatCannotBeStoredAddsNothing) {
    TestSupport::MemoryBalance balance;
    IVireGrowingStream* stream = VireRuntime::CreateGrowingStream();
    ASSERT_TRUE(stream->Append("abc", 3));
    // 100 more bytes need a larger buffer, and that allocation is made to fail. The append must
    // then leave the 3 stored bytes as they were.
    VireRuntime::FailAllocations("GrowingStream::m_data", 1);
    std::string big(100, 'x');
    EXPECT_FALSE(stream->Append(big.data(), big.size()));
    EXPECT_EQ(stream->GetSize(), 3);
    // The length is 2147483648, one more than a signed 32-bit position can hold. The string has
    // only 100 bytes, so the call has to be refused before anything is copied from it.
    EXPECT_FALSE(stream->Append(big.data(), size_t{1} << 31));  // past the 31-bit positions
    EXPECT_EQ(stream->GetSize(), 3);
    stream->Release();
}

}  // namespace
