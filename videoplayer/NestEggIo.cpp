/*
 * Turns nestegg's read, seek and tell calls into calls on a stream that counts in 32 bits, and the
 * stream's results into nestegg's return codes.
 */
#include "NestEggIo.h"

#include "INoxStream.h"

namespace {

// The stream counts in signed 32 bits; larger requests go in pieces that it can report.
constexpr size_t kLargestPiece = size_t{1} << 30;

INoxStream* StreamOf(void* userdata) { return static_cast<INoxStream*>(userdata); }

}  // namespace

int NestEggRead(void* buffer, size_t length, void* userdata) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        size_t piece = length < kLargestPiece ? length : kLargestPiece;
        int32_t delivered = StreamOf(userdata)->Read(bytes, static_cast<uint32_t>(piece));
        if (delivered < 0) return -1;
        // Pieces already copied stay in the buffer, but the request as a whole still counts as
        // short.
        if (static_cast<size_t>(delivered) != piece) return 0;
        bytes += piece;
        length -= piece;
    }
    return 1;
}

int NestEggSeek(int64_t offset, int origin, void* userdata) {
    // A negative offset survives the cut: -10 becomes 0xFFFFFFF6, which is -10 again in signed 32
    // bits.
    auto low = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu));
    return StreamOf(userdata)->Seek(low, origin) < 0 ? 1 : 0;
}

int64_t NestEggTell(void* userdata) { return StreamOf(userdata)->Tell(); }

nestegg_io MakeNestEggIo(INoxStream* stream) {
    nestegg_io io;
    io.read = &NestEggRead;
    io.seek = &NestEggSeek;
    io.tell = &NestEggTell;
    io.userdata = stream;
    return io;
}
