#include <gtest/gtest.h>

#include "updater/package.hpp"

namespace {
using qm::updater::PackageBytes;

std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

TEST(PackageBytes, AnAnnouncedTotalIsReservedOnlyUpToABound) {
    constexpr uint64_t bound = uint64_t{64} << 20;
    // A server's word is taken for a small package: one block, exactly its size.
    PackageBytes small;
    small.expect_total(1000);
    EXPECT_EQ(small.reserved(), 1000u);
    std::string thousand(1000, 'a');
    ASSERT_TRUE(small.append(bytes_of(std::string_view(thousand).substr(0, 400))));
    ASSERT_TRUE(small.append(bytes_of(std::string_view(thousand).substr(400))));
    EXPECT_EQ(small.fragments().size(), 1u);
    EXPECT_EQ(small.reserved(), 1000u);

    // Announcements of gigabytes reserve the bound and no more, and the bytes beyond it still
    // arrive, in further blocks.
    for (uint64_t announced : {bound + 1, uint64_t{4} << 30, UINT64_MAX}) {
        PackageBytes large;
        large.expect_total(announced);
        EXPECT_EQ(large.reserved(), bound) << announced;
    }
    PackageBytes beyond;
    beyond.expect_total(uint64_t{3} << 30);
    std::string body(static_cast<size_t>(bound) + 3, 'x');
    body.back() = 'z';
    ASSERT_TRUE(beyond.append(bytes_of(body)));
    EXPECT_EQ(beyond.size(), body.size());
    EXPECT_EQ(beyond.fragments().size(), 2u);
    EXPECT_LT(beyond.reserved(), bound + (uint64_t{16} << 20));
    EXPECT_EQ(beyond.to_string(), body);
}

}  // namespace
