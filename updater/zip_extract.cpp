#include "updater/zip_extract.hpp"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qm::updater {
namespace fs = std::filesystem;
namespace {

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

std::string errno_message(int error) {
    return std::error_code(error, std::generic_category()).message();
}

std::vector<std::string_view> components(std::string_view name) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            out.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// A relative name without drive, UNC or root prefix and without "..": such a name cannot leave
// the directory it is resolved in, on any system.
bool stays_inside(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\')
        return false;
    if (name.size() >= 2 && name[1] == ':')
        return false;
    for (auto part : components(name)) {
        if (part == "..")
            return false;
    }
    return true;
}

// A control character has no business in a file name, and NUL or a line break in one has been
// the start of more than one escape.
bool has_control_character(std::string_view name) {
    return std::any_of(name.begin(), name.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// The name as it can be shown in a message: control characters written as \xNN.
std::string printable(std::string_view name) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            out += "\\x";
            out += digits[u >> 4];
            out += digits[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

enum class EntryType { file_or_folder, symbolic_link, other };

EntryType entry_type(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0 ||
        opsys != ZIP_OPSYS_UNIX) {
        return EntryType::file_or_folder;
    }
    // Unix mode bits live in the upper half; the type codes are the same on every Unix. No type
    // at all is what some tools write for plain files.
    switch ((attributes >> 16) & 0170000) {
        case 0:
        case 0100000:
        case 0040000:
            return EntryType::file_or_folder;
        case 0120000:
            return EntryType::symbolic_link;
        default:
            return EntryType::other;
    }
}

// Hands an open entry's bytes to `sink` chunk by chunk; `sink` returns false to stop with `error`.
Result<void> read_chunks(const ZipFile& file,
                         const std::function<bool(const char*, size_t, std::string& error)>& sink) {
    char buffer[64 * 1024];
    std::string error;
    for (;;) {
        zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
        if (n < 0)
            return fail(zip_file_strerror(file.get()));
        if (n == 0)
            return {};
        if (!sink(buffer, static_cast<size_t>(n), error))
            return fail(error);
    }
}

Result<void> write_entry(zip_t* archive, zip_uint64_t index, const fs::path& destination) {
    ZipFile file(zip_fopen_index(archive, index, 0));
    if (!file)
        return fail(zip_strerror(archive));
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!out)
        return fail(errno_message(errno));
    auto written = read_chunks(file, [&out](const char* data, size_t size, std::string& error) {
        out.write(data, static_cast<std::streamsize>(size));
        if (!out)
            error = errno_message(errno);
        return static_cast<bool>(out);
    });
    if (!written)
        return written;
    out.close();
    if (!out)
        return fail(errno_message(errno));
    return {};
}

// libzip reads the archive through the package's own handle, the one its signature was checked
// through, never by opening the file again by name.
struct FileSource {
    const PackageFile* file;
    uint64_t position = 0;
    zip_error_t error;
};

zip_int64_t read_file_source(void* user, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    auto* source = static_cast<FileSource*>(user);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            source->position = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            auto read = source->file->read_at(source->position,
                                              std::span(static_cast<unsigned char*>(data), length));
            if (!read) {
                zip_error_set(&source->error, ZIP_ER_READ, EIO);
                return -1;
            }
            source->position += *read;
            return static_cast<zip_int64_t>(*read);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* stat = static_cast<zip_stat_t*>(data);
            zip_stat_init(stat);
            stat->size = source->file->size();
            stat->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&source->error, data, length);
        case ZIP_SOURCE_FREE:
            zip_error_fini(&source->error);
            delete source;
            return 0;
        case ZIP_SOURCE_SEEK: {
            zip_int64_t at = zip_source_seek_compute_offset(source->position, source->file->size(),
                                                            data, length, &source->error);
            if (at < 0)
                return -1;
            source->position = static_cast<uint64_t>(at);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(source->position);
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// Opens `source` (taking it over) and extracts every entry below `directory`. `archive`, when
// given, is the archive's own file, which no entry may overwrite.
// Opens an archive on `source`, which it takes over.
Result<ZipArchive> open_archive(zip_source_t* source) {
    zip_error_t error;
    zip_error_init(&error);
    ZipArchive archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive) {
        zip_source_free(source);
        std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail(message);
    }
    zip_error_fini(&error);
    return archive;
}

Result<ZipArchive> open_package(const PackageFile& package) {
    zip_error_t error;
    zip_error_init(&error);
    auto* state = new FileSource{&package, 0, {}};
    zip_error_init(&state->error);
    zip_source_t* source = zip_source_function_create(read_file_source, state, &error);
    if (source == nullptr) {
        zip_error_fini(&state->error);
        delete state;
        std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail(message);
    }
    zip_error_fini(&error);
    return open_archive(source);
}

Result<void> extract_archive(zip_t* archive_handle, const fs::path& directory,
                             const fs::path* archive_file) {
    zip_int64_t count = zip_get_num_entries(archive_handle, 0);
    struct Entry {
        zip_uint64_t index;
        std::string name;
        bool directory;
    };
    std::vector<Entry> entries;
    // 1. Judge every entry before writing anything, so a hostile archive leaves nothing behind.
    //    Only the top-level installer is needed, so only files and folders are accepted: a
    //    symbolic link could send a later entry anywhere, and no check of its target text is as
    //    sure as not making it.
    for (zip_int64_t i = 0; i < count; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        // The bytes as stored: the guessed encoding turns control bytes into printable symbols.
        // (A NUL reaches neither form; the reader stores it as a space.)
        const char* raw = zip_get_name(archive_handle, index, ZIP_FL_ENC_RAW);
        const char* guessed = zip_get_name(archive_handle, index, ZIP_FL_ENC_GUESS);
        if (raw == nullptr || guessed == nullptr)
            return fail(zip_strerror(archive_handle));
        if (has_control_character(raw)) {
            return fail("refusing the update archive: the entry name `" + printable(raw) +
                        "` holds a control character");
        }
        std::string name = guessed;
        if (!stays_inside(name)) {
            return fail("refusing the update archive: the entry `" + name +
                        "` would be written outside the extraction directory");
        }
        switch (entry_type(archive_handle, index)) {
            case EntryType::file_or_folder:
                break;
            case EntryType::symbolic_link:
                return fail("refusing the update archive: the entry `" + name +
                            "` is a symbolic link; an update holds only files and folders");
            case EntryType::other:
                return fail("refusing the update archive: the entry `" + name +
                            "` is neither a file nor a folder");
        }
        entries.push_back(Entry{index, name, name.ends_with('/') || name.ends_with('\\')});
    }
    // 2. Write.
    for (const auto& entry : entries) {
        fs::path destination = directory / fs::path(entry.name);
        std::error_code ec;
        if (entry.directory) {
            fs::create_directories(destination, ec);
            if (ec)
                return fail(ec.message());
            continue;
        }
        fs::create_directories(destination.parent_path(), ec);
        if (ec)
            return fail(ec.message());
        if (archive_file != nullptr && fs::equivalent(destination, *archive_file, ec)) {
            return fail("refusing the update archive: the entry `" + entry.name +
                        "` would overwrite the archive itself");
        }
        if (auto ok = write_entry(archive_handle, entry.index, destination); !ok)
            return ok;
    }
    return {};
}

}  // namespace

Result<void> extract_zip(const PackageFile& package, const fs::path& directory) {
    auto archive = QM_TRY(open_package(package));
    return extract_archive(archive.get(), directory, &package.path());
}

Result<void> extract_zip(std::span<const unsigned char> bytes, const fs::path& directory) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
        std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail(message);
    }
    zip_error_fini(&error);
    auto archive = QM_TRY(open_archive(source));
    return extract_archive(archive.get(), directory, nullptr);
}

Result<FileHandle> hold_extracted(const PackageFile& package, const fs::path& directory,
                                  const fs::path& extracted) {
    constexpr const char* kChanged = "the installer changed on disk after it was extracted";
    auto held = QM_TRY(FileHandle::open_locked(extracted));
    auto archive = QM_TRY(open_package(package));
    // The entry written last under that name is the one extraction left.
    std::optional<zip_uint64_t> found;
    zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
        if (name != nullptr &&
            (directory / fs::path(name)).lexically_normal() == extracted.lexically_normal()) {
            found = static_cast<zip_uint64_t>(i);
        }
    }
    if (!found)
        return fail(kChanged);
    ZipFile entry(zip_fopen_index(archive.get(), *found, 0));
    if (!entry)
        return fail(zip_strerror(archive.get()));
    uint64_t offset = 0;
    std::vector<unsigned char> mine;
    QM_TRY(read_chunks(entry, [&](const char* data, size_t size, std::string& error) {
        mine.resize(size);
        auto read = held.read_at(offset, mine);
        if (!read || *read != size || std::memcmp(mine.data(), data, size) != 0) {
            error = kChanged;
            return false;
        }
        offset += size;
        return true;
    }));
    unsigned char more = 0;
    auto rest = held.read_at(offset, std::span(&more, 1));
    if (!rest || *rest != 0)
        return fail(kChanged);
    return held;
}

}  // namespace qm::updater
