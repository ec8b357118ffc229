#pragma once
// Package bytes held in memory while they arrive. Storage is a short list of blocks, so that
// growing never copies what is already there: a 100 MB download never needs 200 MB.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qm::updater {

class PackageBytes {
public:
    PackageBytes() = default;
    PackageBytes(PackageBytes&&) noexcept = default;
    PackageBytes& operator=(PackageBytes&&) noexcept = default;

    // Copies `bytes` into one block (tests and small packages).
    explicit PackageBytes(std::span<const unsigned char> bytes);
    explicit PackageBytes(std::string_view bytes);

    // When the total is announced, one block of that size takes it all, up to 64 MiB; a larger
    // package grows past that block as if nothing had been announced.
    void expect_total(uint64_t total);
    // False when memory runs out; the bytes appended so far stay.
    [[nodiscard]] bool append(std::span<const unsigned char> chunk);

    [[nodiscard]] uint64_t size() const { return m_size; }
    [[nodiscard]] bool empty() const { return m_size == 0; }
    // Bytes allocated, used or not.
    [[nodiscard]] uint64_t reserved() const;
    // The bytes in order; one fragment when the total was announced correctly.
    [[nodiscard]] std::vector<std::span<const unsigned char>> fragments() const;
    // The first `count` bytes (fewer when the package is shorter).
    [[nodiscard]] std::string head(size_t count) const;
    [[nodiscard]] std::string to_string() const;

private:
    struct Block {
        std::unique_ptr<unsigned char[]> data;
        size_t size = 0;
        size_t capacity = 0;
    };
    bool add_block(size_t capacity);

    std::vector<Block> m_blocks;
    uint64_t m_size = 0;
};

}  // namespace qm::updater
