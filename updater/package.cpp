/*
 * Keeps a package in memory as a list of blocks that grows while chunks arrive, so bytes already
 * stored are not copied when more come in. An announced size may reserve the first block before
 * any data; appending then fills the last block and adds another when it is full. The readers walk
 * the blocks in order to give back the original sequence.
 */
#include "updater/package.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace qm::updater {
namespace {

// An announcement is the server's word, and on Windows every reserved byte is charged against
// the commit limit for the whole download: a larger package grows past this in blocks.
constexpr uint64_t kLargestReservation = uint64_t{64} << 20;
// Without a reservation, blocks double from 256 KiB to 8 MiB and then stay at that size.
constexpr size_t kFirstBlock = size_t{256} << 10;
constexpr size_t kLargestBlock = size_t{8} << 20;

}  // namespace

PackageBytes::PackageBytes(std::span<const unsigned char> bytes) {
    expect_total(bytes.size());
    (void)append(bytes);
}

PackageBytes::PackageBytes(std::string_view bytes)
    : PackageBytes(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())) {}

bool PackageBytes::add_block(size_t capacity) {
    // Not value-initialised: zeroing would touch every page before the bytes arrive.
    auto* data = new (std::nothrow) unsigned char[capacity];
    if (data == nullptr)
        return false;
    m_blocks.push_back(Block{std::unique_ptr<unsigned char[]>(data), 0, capacity});
    return true;
}

void PackageBytes::expect_total(uint64_t total) {
    // A reservation counts just before the first block exists. If it can't be allocated, append
    // starts with a block of the usual first size.
    if (!m_blocks.empty() || total == 0)
        return;
    (void)add_block(static_cast<size_t>(std::min(total, kLargestReservation)));
}

// On false, part of the chunk may already be stored and counted in m_size.
bool PackageBytes::append(std::span<const unsigned char> chunk) {
    while (!chunk.empty()) {
        if (m_blocks.empty() || m_blocks.back().size == m_blocks.back().capacity) {
            size_t next = m_blocks.empty() ? kFirstBlock
                                           : std::min(m_blocks.back().capacity * 2, kLargestBlock);
            // The lower bound matters after a small reservation: a full 1000-byte block would
            // otherwise be followed by one of 2000 bytes.
            if (!add_block(std::max(next, kFirstBlock)))
                return false;
        }
        Block& block = m_blocks.back();
        size_t n = std::min(chunk.size(), block.capacity - block.size);
        std::memcpy(block.data.get() + block.size, chunk.data(), n);
        block.size += n;
        m_size += n;
        chunk = chunk.subspan(n);
    }
    return true;
}

uint64_t PackageBytes::reserved() const {
    uint64_t total = 0;
    for (const auto& block : m_blocks)
        total += block.capacity;
    return total;
}

// The spans point into the blocks and must not outlive them. A block reserved but still empty is
// left out.
std::vector<std::span<const unsigned char>> PackageBytes::fragments() const {
    std::vector<std::span<const unsigned char>> out;
    for (const auto& block : m_blocks) {
        if (block.size != 0)
            out.emplace_back(block.data.get(), block.size);
    }
    return out;
}

std::string PackageBytes::head(size_t count) const {
    std::string out;
    for (auto fragment : fragments()) {
        if (out.size() >= count)
            break;
        size_t n = std::min(count - out.size(), fragment.size());
        out.append(reinterpret_cast<const char*>(fragment.data()), n);
    }
    return out;
}

std::string PackageBytes::to_string() const {
    return head(static_cast<size_t>(m_size));
}

}  // namespace qm::updater
