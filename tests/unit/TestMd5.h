// MD5 of byte ranges, for comparing decoded planes and samples with the reference lists that
// tests/media/make-references writes (hex digests, lower case).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace TestSupport {

// Computes an MD5 digest step by step. Update gathers bytes into a 64-byte block and hands each
// full one to Transform, which mixes it into the four-word state; HexDigest pads the message and
// prints that state. The padding goes through Update as well and changes the object, so HexDigest
// must come last and only once per message.
class Md5 {
public:
    // m_length is both the total and, modulo 64, the write position, so the digest does not depend
    // on how the data is split across calls.
    void Update(const uint8_t* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            m_block[m_length % 64] = data[i];
            ++m_length;
            if (m_length % 64 == 0) Transform(m_block);
        }
    }

    std::string HexDigest() {
        // Taken before the padding, since Update counts the padding bytes in m_length too.
        uint64_t bits = m_length * 8;
        const uint8_t one = 0x80;
        const uint8_t zero = 0;
        // The padding stops at 56 modulo 64 to leave 8 bytes for the length. A 3-byte message gets
        // this byte and 52 zeros and fits one block; a 60-byte message runs over into a second.
        Update(&one, 1);
        while (m_length % 64 != 56) Update(&zero, 1);
        uint8_t length[8];
        for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (8 * i));
        // These 8 bytes complete the block, so the last Transform runs here and the state is
        // final.
        Update(length, 8);
        static const char kHex[] = "0123456789abcdef";
        std::string text;
        for (uint32_t word : m_state)
            for (int i = 0; i < 4; ++i) {
                // Each word is printed low byte first: 0x67452301 would read "01234567".
                auto byte = static_cast<uint8_t>(word >> (8 * i));
                text += kHex[byte >> 4];
                text += kHex[byte & 15];
            }
        return text;
    }

    static std::string Of(const uint8_t* data, size_t size) {
        Md5 md5;
        md5.Update(data, size);
        return md5.HexDigest();
    }

private:
    // n must be 1 to 31, as a shift by 32 is undefined; the values in kShift lie between 4 and 23.
    static uint32_t Rotate(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

    void Transform(const uint8_t* block) {
        static const uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
        static const uint32_t kSine[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
            0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
            0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
            0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
            0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
            0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
            0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
        uint32_t words[16];
        // Words are put together low byte first from single bytes, so the result depends on
        // neither the host's byte order nor the block's alignment.
        for (int i = 0; i < 16; ++i)
            words[i] = uint32_t{block[4 * i]} | uint32_t{block[4 * i + 1]} << 8 | uint32_t{block[4 * i + 2]} << 16 |
                       uint32_t{block[4 * i + 3]} << 24;
        uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
        // Four rounds of 16 steps, each round using every word once in its own order: from i = 16
        // on, g runs 1, 6, 11, 0 and so on.
        for (uint32_t i = 0; i < 64; ++i) {
            uint32_t f, g;
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (d & b) | (~d & c);
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            // Saves d before the shift; it becomes a only after the old a has gone into the new b.
            uint32_t next = d;
            d = c;
            c = b;
            b = b + Rotate(a + f + kSine[i] + words[g], kShift[i]);
            a = next;
        }
        // Adding to the old state, modulo 2^32, chains this block to those before it.
        m_state[0] += a;
        m_state[1] += b;
        m_state[2] += c;
        m_state[3] += d;
    }

    // The starting state is set only here, so each message needs a new object.
    uint32_t m_state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    uint8_t m_block[64] = {};
    uint64_t m_length = 0;
};

}  // namespace TestSupport
