/*
 * Checks the text and random helpers of namespace qm: UTF-8 and UTF-16 conversion, JavaScript
 * string literals, header values, ASCII case folding and random draws. Most tests walk a local
 * table of inputs and expected results, so a new case is a new row. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include "base/random.hpp"
#include "base/text.hpp"

namespace {

TEST(Text, LossyUtf8ReplacesEachInvalidRunOnce) {
    // A sequence cut short counts as one fault, while bytes that can never form a character count
    // one by one: E2 82 gives one U+FFFD, C0 AF two and ED A0 80 three. The literals before "b"
    // are split because a hex escape would otherwise take the b as another digit.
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
    // Ten units up to the second backslash, two for the paw print and four for ".pdf".
    EXPECT_EQ(wide->size(), 16u);  // the paw print is a surrogate pair
    EXPECT_EQ(qm::utf16_to_utf8(*wide), "C:\\Kl\xC3\xAEnik\\\xF0\x9F\x90\xBE.pdf");
    // The length is given because a string built from the bare literal would end at the first NUL.
    auto nul = qm::utf8_to_utf16(std::string("a\0b", 3));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message, "strings passed to WinAPI cannot contain NULs");
}

TEST(Text, JsStringLiteralCannotBreakOutOfItsContext) {
    struct Case {
        std::string text;
        qm::Quote quote;
        // The '<' is expected as an escape so that a closing script tag in the text cannot end the
        // script element that holds the literal.
        std::string literal;
    } cases[] = {
        {"a\"b\\c\n</script>\xE2\x80\xA8", qm::Quote::double_quote,
         "\"a\\\"b\\\\c\\n\\u003c/script>\\u2028\""},
        // Only the chosen quote is escaped; controls and U+2029 as in the other form.
        {"it's \"x\"\r\t\x01\xE2\x80\xA9.", qm::Quote::single,
         "'it\\'s \"x\"\\r\\t\\u0001\\u2029.'"},
        // Other characters pass as they are; invalid UTF-8 reads as a browser would read it.
        {"\xC3\xA9\xE2\x9C\x93'", qm::Quote::double_quote, "\"\xC3\xA9\xE2\x9C\x93'\""},
        {"\xFF'\xE2\x80\xA8", qm::Quote::single, "'\xEF\xBF\xBD\\'\\u2028'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qm::js_string_literal(c.text, c.quote), c.literal) << c.text;
}

TEST(Text, HeaderValueTokenDropsParametersAndBlanks) {
    struct Case {
        std::string_view value, token;
    } cases[] = {
        {"application/pdf", "application/pdf"},
        {" \tapplication/pdf ; name=a.pdf", "application/pdf"},
        {"attachment;filename=x", "attachment"},
        {"  ", ""},
        {";x", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qm::header_value_token(c.value), c.token) << c.value;
    EXPECT_EQ(qm::trim_ows("\t a b \t"), "a b");
}

// Header names fold ASCII case only; bytes past ASCII keep their order and never match a letter.
TEST(Text, CaseFoldingIsAsciiOnlyAndOrdersLikeLowerCase) {
    struct Case {
        std::string_view a, b;
        bool equal, less;
    } cases[] = {
        {"Content-Type", "content-TYPE", true, false},
        {"Shell-Error", "shell-callback", false, false},
        {"origin", "Shell-Invoke-Key", false, true},
        {"Shell", "shell-x", false, true},
        {"", "a", false, true},
        {"\xC4", "\xE4", false, true},
        {"Z", "\xE4", false, true},
        {"[", "a", false, true},  // between the cases: 'Z' < '[' < 'a'
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qm::iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(qm::iless(c.a, c.b), c.less) << c.a << " / " << c.b;
        // The swapped order follows from the row: when neither equal nor less holds, as for
        // "Shell-Error" and "shell-callback", b must sort before a.
        EXPECT_EQ(qm::iless(c.b, c.a), !c.equal && !c.less) << c.a << " / " << c.b;
    }
    EXPECT_EQ(qm::ascii_lower("Shell-Invoke-Key \xC4"), "shell-invoke-key \xC4");
}

TEST(Random, AlphanumericDrawsHaveTheRequestedShape) {
    auto a = qm::random_alphanumeric(6);
    auto b = qm::random_alphanumeric(6);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 6u);
    EXPECT_EQ(
        a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
        std::string::npos);
    // Six characters alone give about 57 billion values; 26 more on each side make an accidental
    // match practically impossible.
    EXPECT_NE(*a + *qm::random_alphanumeric(26), *b + *qm::random_alphanumeric(26));
}

}  // namespace
