#include <gtest/gtest.h>

#include "base/random.hpp"
#include "base/text.hpp"

namespace {

TEST(Text, LossyUtf8ReplacesEachInvalidRunOnce) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},              // truncated sequence: one replacement
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
    };
    for (const auto& c : cases)
        EXPECT_EQ(qm::utf8_lossy(c.in), c.out);
}

TEST(Text, Utf16RoundTripAndNulRefusal) {
    auto wide = qm::utf8_to_utf16("C:\\Kl\xC3\xAEnik\\\xF0\x9F\x90\xBE.pdf");
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->size(), 16u);  // the paw print is a surrogate pair
    EXPECT_EQ(qm::utf16_to_utf8(*wide), "C:\\Kl\xC3\xAEnik\\\xF0\x9F\x90\xBE.pdf");
    auto nul = qm::utf8_to_utf16(std::string("a\0b", 3));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message, "strings passed to WinAPI cannot contain NULs");
}

TEST(Text, JsStringLiteralCannotBreakOutOfItsContext) {
    EXPECT_EQ(qm::js_string_literal("a\"b\\c\n</script>\xE2\x80\xA8"),
              "\"a\\\"b\\\\c\\n\\u003c/script>\\u2028\"");
}

TEST(Random, AlphanumericDrawsHaveTheRequestedShape) {
    auto a = qm::random_alphanumeric(6);
    auto b = qm::random_alphanumeric(6);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 6u);
    EXPECT_EQ(
        a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
        std::string::npos);
    EXPECT_NE(*a + *qm::random_alphanumeric(26), *b + *qm::random_alphanumeric(26));
}

}  // namespace
