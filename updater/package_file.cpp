/*
 * Streams an update package into a fresh folder and reads it back through a second handle. Bytes
 * pass through append, which holds back the first few until they give the kind and so the file
 * name, then through the writer; finish swaps the writer for a locked reader, and only then do
 * read_at and read answer. Everything lives in one heap-allocated State, so a move carries the
 * handles, the flags and the duty to delete the folder together. The destructor removes that
 * folder unless hand_over was called first.
 */
#include "updater/package_file.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

#include "base/random.hpp"
#include "updater/file_handle.hpp"

namespace qm::updater {
namespace fs = std::filesystem;
namespace {

// The longest signatures in detect_package_kind have eight bytes. With a smaller head those
// packages would come out as invalid and get the wrong file name.
constexpr size_t kHeadBytes = 8;

const char* file_suffix(PackageKind kind) {
    switch (kind) {
        case PackageKind::nsis:
            return "-installer.exe";
        case PackageKind::msi:
            return "-installer.msi";
        case PackageKind::zip:
            return "-package.zip";
        case PackageKind::invalid:
            break;
    }
    // Unrecognised bytes still get a name, so the download can run to its end and the caller can
    // judge it by kind().
    return "-package";
}

}  // namespace

// Kept behind a pointer because the atomic flag cannot be moved, while PackageFile must be.
struct PackageFile::State {
    fs::path directory;
    std::string stem;
    // Empty until open_named sets it; restart takes an empty path to mean that there is no file to
    // delete.
    fs::path path;
    // The first bytes, held until they decide the file's name.
    std::string head;
    PackageKind kind = PackageKind::invalid;
    FileHandle writer;
    FileHandle reader;
    std::vector<FileHandle> held;
    uint64_t size = 0;
    // Divides the object's life: append works while it is false, read_at once it is true.
    bool finished = false;
    bool handed_over = false;
    std::atomic<bool> claimed{false};

    // Runs when the head is full, or from finish for a shorter package. With the stem
    // "Quillmate-2.4.0" and a head starting with "MZ", the file becomes
    // "Quillmate-2.4.0-installer.exe". The held bytes are written here first, so the file starts
    // with the package's first byte.
    Result<void> open_named() {
        kind = detect_package_kind(head);
        path = directory / (stem + file_suffix(kind));
        writer = QM_TRY(FileHandle::create_new(path));
        auto bytes = std::span(reinterpret_cast<const unsigned char*>(head.data()), head.size());
        return writer.write(bytes);
    }
};

PackageKind detect_package_kind(std::string_view head) {
    auto starts = [&](std::string_view prefix) { return head.starts_with(prefix); };
    using namespace std::string_view_literals;
    if (starts("PK\x03\x04"sv) || starts("PK\x05\x06"sv) || starts("PK\x07\x08"sv) ||
        starts("PK00PK\x03\x04"sv)) {
        return PackageKind::zip;
    }
    // Two bytes are enough here, so even a package shorter than the full head can get the .exe
    // name.
    if (starts("MZ"))
        return PackageKind::nsis;
    if (starts("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv))
        return PackageKind::msi;
    return PackageKind::invalid;
}

Result<fs::path> make_update_directory(const fs::path& parent, std::string_view product_name,
                                       std::string_view version) {
    auto suffix = QM_TRY(random_alphanumeric(6));
    fs::path dir =
        parent / (std::string(product_name) + "-" + std::string(version) + "-updater-" + suffix);
    std::error_code ec;
    // create_directory returns false without an error when the folder already exists. That counts
    // as a failure too, because the destructor deletes the whole folder and must not take somebody
    // else's files; the message is then made from EEXIST. The parent must exist, as only one level
    // is created.
    if (!fs::create_directory(dir, ec)) {
        return fail(ec ? ec.message() : std::error_code(EEXIST, std::generic_category()).message());
    }
    return dir;
}

PackageFile::PackageFile(std::unique_ptr<State> state) : m_state(std::move(state)) {}
PackageFile::PackageFile(PackageFile&&) noexcept = default;
PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
    if (this != &other) {
        // The old state moves into a local that dies at the end of this block, so its folder is
        // removed by the usual destructor rules instead of being left behind.
        PackageFile dropped(std::move(*this));
        m_state = std::move(other.m_state);
    }
    return *this;
}

PackageFile::~PackageFile() {
    // A moved-from object has no state and so nothing to delete.
    if (!m_state || m_state->handed_over)
        return;
    // Handles first: Windows deletes no file that is open without delete sharing.
    m_state->writer.close();
    m_state->reader.close();
    m_state->held.clear();
    std::error_code ignored;
    fs::remove_all(m_state->directory, ignored);
}

Result<PackageFile> PackageFile::create(const fs::path& temp_root, std::string_view product_name,
                                        std::string_view version) {
    auto state = std::make_unique<State>();
    state->directory = QM_TRY(make_update_directory(temp_root, product_name, version));
    state->stem = std::string(product_name) + "-" + std::string(version);
    return PackageFile(std::move(state));
}

Result<PackageFile> PackageFile::from_bytes(const fs::path& temp_root,
                                            std::string_view product_name, std::string_view version,
                                            std::string_view bytes) {
    auto file = QM_TRY(create(temp_root, product_name, version));
    // If this or finish fails, the early return destroys `file`, and the new folder goes with it.
    QM_TRY(
        file.append(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())));
    QM_TRY(file.finish());
    return file;
}

Result<PackageFile> PackageFile::open_kept(const fs::path& directory, const fs::path& path) {
    auto state = std::make_unique<State>();
    state->directory = directory;
    state->path = path;
    // Owned from here on: whatever fails below, the folder goes with the object.
    PackageFile file(std::move(state));
    State& s = *file.m_state;
    s.reader = QM_TRY(FileHandle::open_locked(path));
    std::error_code ec;
    // Measured after the locked open; read later compares what it gets with this number.
    s.size = fs::file_size(path, ec);
    if (ec)
        return fail(ec.message());
    std::array<unsigned char, kHeadBytes> head{};
    size_t n = QM_TRY(s.reader.read_at(0, head));
    s.head.assign(reinterpret_cast<const char*>(head.data()), n);
    // The kind comes from the bytes again, not from the kept file's extension.
    s.kind = detect_package_kind(s.head);
    s.finished = true;
    return file;
}

Result<void> PackageFile::append(std::span<const unsigned char> bytes) {
    State& s = *m_state;
    if (s.finished)
        return fail("the update package is already complete");
    s.size += bytes.size();
    if (!s.writer.is_open()) {
        // Tops the head up to eight bytes. Chunks of 5 and 10 bytes: the first is only held and no
        // file exists yet; the second gives 3, the file is opened with those 8, and the other 7
        // are written below.
        size_t taken = std::min(bytes.size(), kHeadBytes - s.head.size());
        s.head.append(reinterpret_cast<const char*>(bytes.data()), taken);
        bytes = bytes.subspan(taken);
        if (s.head.size() < kHeadBytes)
            return {};
        QM_TRY(s.open_named());
    }
    return s.writer.write(bytes);
}

Result<void> PackageFile::restart() {
    State& s = *m_state;
    s.writer.close();
    s.reader.close();
    if (!s.path.empty()) {
        // The old file goes before the state is reset, since the same kind of package will be
        // given the same path again. If removal fails, the path is kept, so a later restart can
        // try once more.
        std::error_code ec;
        fs::remove(s.path, ec);
        if (ec)
            return fail(ec.message());
    }
    s.path.clear();
    s.head.clear();
    s.kind = PackageKind::invalid;
    s.size = 0;
    s.finished = false;
    return {};
}

Result<void> PackageFile::finish() {
    State& s = *m_state;
    if (s.finished)
        return {};
    // A package shorter than the head is named by what it has.
    if (!s.writer.is_open())
        QM_TRY(s.open_named());
    QM_TRY(s.writer.finish_writing());
    s.reader = QM_TRY(FileHandle::open_locked(s.path));
    // Set last: after a failed step above, read_at still refuses.
    s.finished = true;
    return {};
}

Result<size_t> PackageFile::read_at(uint64_t offset, std::span<unsigned char> buffer) const {
    if (!m_state->finished)
        return fail("the update package is not complete");
    return m_state->reader.read_at(offset, buffer);
}

Result<void> PackageFile::read(const std::function<void(std::span<const unsigned char>)>& sink,
                               size_t block) const {
    std::vector<unsigned char> buffer(block);
    uint64_t offset = 0;
    for (;;) {
        size_t n = QM_TRY(read_at(offset, buffer));
        if (n == 0)
            break;
        // The buffer is reused, so the sink must copy what it wants to keep. The length check
        // comes after the last block, so a caller must discard what the sink gathered when read
        // returns an error.
        sink(std::span(buffer.data(), n));
        offset += n;
    }
    // The file is held without write sharing on Windows; elsewhere a file that changed length
    // under the handle is not the one that was received.
    if (offset != m_state->size)
        return fail("the update package changed on disk after it was received");
    return {};
}

uint64_t PackageFile::size() const {
    return m_state->size;
}
PackageKind PackageFile::kind() const {
    return m_state->kind;
}
const fs::path& PackageFile::directory() const {
    return m_state->directory;
}
const fs::path& PackageFile::path() const {
    return m_state->path;
}

bool PackageFile::claim() {
    // exchange returns the previous value in one atomic step, so of two threads calling together
    // exactly one sees false and wins.
    return !m_state->claimed.exchange(true);
}
void PackageFile::release_claim() {
    // An install that gave up lets go of what it held, so that the next one can extract again.
    if (!m_state->handed_over)
        m_state->held.clear();
    // Cleared after the held files, so the next install cannot claim the folder while this one is
    // still emptying the list.
    m_state->claimed = false;
}
void PackageFile::hold(FileHandle file) {
    m_state->held.push_back(std::move(file));
}
void PackageFile::hand_over() {
    m_state->handed_over = true;
}

}  // namespace qm::updater
