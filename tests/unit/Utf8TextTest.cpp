/*
 * Checks that CopyValid replaces invalid bytes and cuts text only between whole characters.
 */
#include <gtest/gtest.h>

#include <string>

#include "Utf8Text.h"

namespace {

// Capacity must not exceed the buffer's 64 bytes; the size check needs a terminated result and a
// count without the terminator.
std::string Copied(const std::string& text, size_t capacity = 64) {
    char buffer[64];
    const size_t written = Utf8Text::CopyValid(buffer, capacity, text.data(), text.size());
    EXPECT_EQ(written, std::string(buffer).size());
    return buffer;
}

const std::string kReplacement = "\xEF\xBF\xBD";

}  // namespace

TEST(Utf8Text, KeepsValidTextAndReplacesEachInvalidByte) {
    // Literals are split where a following b would be read as part of the hex escape.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\x9C" "ber \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\x9C" "ber \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + kReplacement + "b"},
        {"\xC0\xAF", kReplacement + kReplacement},                  // overlong '/'
        {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},  // a surrogate
        {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},  // past U+10FFFF
        {"end\xE2\x82", "end" + kReplacement + kReplacement},       // cut short
    };
    for (const auto& c : cases) EXPECT_EQ(Copied(c.text), c.expected) << c.text;
}

TEST(Utf8Text, StopsBeforeACharacterThatDoesNotFit) {
    // 2 letters + 3 bytes for the sign + terminator = 6, so 5 drops the whole sign.
    EXPECT_EQ(Copied("ab\xE2\x82\xAC", 5), "ab");
    EXPECT_EQ(Copied("ab\xE2\x82\xAC", 6), "ab\xE2\x82\xAC");
    // The replacement also takes three bytes: 1 + 3 + 1 exceeds 4.
    EXPECT_EQ(Copied("a\xFF", 4), "a");
    EXPECT_EQ(Copied("anything", 1), "");
}
