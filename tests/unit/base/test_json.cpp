/*
 * Checks the JSON reader's limits: nesting depth, brackets inside strings and NUL characters. The
 * depth cases go through both the full and the shallow reader, because the first refuses a text
 * that is too deep while the second still returns the outer fields and reports the depth
 * separately.
 */
#include <gtest/gtest.h>

#include "base/json.hpp"

namespace {

std::string nested(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(Json, DepthIsBoundedBeforeAValueIsBuilt) {
    const std::string too_deep = "JSON nested deeper than 128 levels";
    for (size_t depth :
         {size_t{1}, size_t{100}, qm::kMaxJsonDepth, qm::kMaxJsonDepth + 1, size_t{200000}}) {
        auto value = qm::parse_json(nested(depth));
        std::optional<std::string> depth_error;
        auto shallow = qm::parse_json_shallow("{\"id\":7,\"v\":" + nested(depth) + "}",
                                              qm::kMaxJsonDepth, depth_error);
        ASSERT_TRUE(shallow) << depth;
        EXPECT_EQ((*shallow)["id"], 7) << "the shallow fields survive at depth " << depth;
        if (depth <= qm::kMaxJsonDepth) {
            EXPECT_TRUE(value) << depth;
        } else {
            ASSERT_FALSE(value) << depth;
            EXPECT_EQ(value.error().message, too_deep);
        }
        // The enclosing object adds one level, so at exactly kMaxJsonDepth parse_json accepts the
        // bare arrays while the shallow reader already reports an error.
        EXPECT_EQ(depth_error.has_value(), depth + 1 > qm::kMaxJsonDepth) << depth;
    }
}

TEST(Json, BracketsInsideStringsAreNotNesting) {
    // The escaped quote must not end the string, or the bracket after it would count as nesting.
    EXPECT_TRUE(qm::parse_json("[\"" + std::string(1000, '[') + "\\\"[\"]"));
    auto broken = qm::parse_json("{\"a\":");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message.starts_with("[json.exception.parse_error"));
}

// The library stops at a NUL as if the text ended there.
TEST(Json, ATextWithANulIsRefusedNotCutShort) {
    using namespace std::string_literals;
    // The s suffix keeps the NULs; built from a plain literal, the first text would shrink to the
    // valid number 123.
    for (const std::string& text : {"123\0"s, "{\"a\":1}\0{\"a\":2}"s, "[\"a\0\"]"s, "\0"s}) {
        auto value = qm::parse_json(text);
        ASSERT_FALSE(value) << value->dump();
        EXPECT_EQ(value.error().message, "invalid JSON: a NUL character");
        std::optional<std::string> depth_error;
        EXPECT_FALSE(qm::parse_json_shallow(text, qm::kMaxJsonDepth, depth_error));
    }
}

}  // namespace
