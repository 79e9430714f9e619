/*
 * Copies text piece by piece, each piece either a whole well-formed UTF-8 sequence or the
 * replacement for one bad byte. SequenceLength judges the bytes at the read position; CopyValid
 * then checks the room, copies, advances and finally terminates the result.
 */
#include "Utf8Text.h"

#include <cstdint>
#include <cstring>

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";
constexpr size_t kReplacementBytes = 3;

// The length of the well-formed sequence at `bytes`, or 0 when its first byte starts none.
size_t SequenceLength(const unsigned char* bytes, size_t available) {
    const unsigned char first = bytes[0];
    if (first < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80;  // the range of the second byte, narrowed where the first demands
    unsigned char high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        if (first == 0xE0) low = 0xA0;   // overlong
        if (first == 0xED) high = 0x9F;  // surrogates
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        if (first == 0xF0) low = 0x90;   // overlong
        if (first == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
        return 0;
    }
    // The length is tested first, so a sequence cut off by the end of the text is refused before
    // bytes[1] is read.
    if (length > available || bytes[1] < low || bytes[1] > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if ((bytes[i] & 0xC0) != 0x80) return 0;
    return length;
}

}  // namespace

namespace Utf8Text {

size_t CopyValid(char* destination, size_t capacity, const char* text, size_t length) {
    if (capacity == 0) return 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t written = 0;
    size_t position = 0;
    while (position < length) {
        const size_t sequence = SequenceLength(bytes + position, length - position);
        const char* piece = sequence != 0 ? text + position : kReplacement;
        const size_t pieceBytes = sequence != 0 ? sequence : kReplacementBytes;
        // One byte stays reserved for the terminator; written never exceeds capacity - 1, so the
        // subtraction cannot wrap.
        if (pieceBytes > capacity - 1 - written) break;
        std::memcpy(destination + written, piece, pieceBytes);
        written += pieceBytes;
        // A bad byte is skipped alone: E2 82 41 gives two replacements and then "A".
        position += sequence != 0 ? sequence : 1;
    }
    destination[written] = '\0';
    return written;
}

}  // namespace Utf8Text
