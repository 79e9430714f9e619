// Text from media files made safe to hand to scripts: valid UTF-8 within a byte cap.
#pragma once

#include <cstddef>

namespace Utf8Text {

// Copies `length` bytes of `text` into `destination` (room for `capacity` bytes, terminator
// included) as valid UTF-8: each byte that does not belong to a well-formed sequence (RFC 3629:
// no overlong forms, surrogates or values past U+10FFFF) becomes U+FFFD. The copy stops before
// the first character that does not fit whole. Returns the bytes written, terminator excluded.
size_t CopyValid(char* destination, size_t capacity, const char* text, size_t length);

}  // namespace Utf8Text
