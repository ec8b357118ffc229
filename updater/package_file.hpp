#pragma once
// An update package on disk: written into its own fresh update folder as it arrives, named by
// what its first bytes say it is, and read back for verification through a read-only handle
// that stays open until the installer is started. Memory stays the same whatever the size of
// the package. The folder goes when the package is dropped, unless an installer was started
// from it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "updater/file_handle.hpp"

namespace qm::updater {

enum class PackageKind { zip, nsis, msi, invalid };

// Recognises a package from its first bytes (eight are enough for every kind).
[[nodiscard]] PackageKind detect_package_kind(std::string_view head);

// "<product>-<version>-updater-XXXXXX" in `parent`, six random alphanumerics.
[[nodiscard]] Result<std::filesystem::path> make_update_directory(
    const std::filesystem::path& parent, std::string_view product_name, std::string_view version);

class PackageFile {
public:
    // Makes the update folder in `temp_root`; the file itself comes with the first bytes.
    [[nodiscard]] static Result<PackageFile> create(const std::filesystem::path& temp_root,
                                                    std::string_view product_name,
                                                    std::string_view version);
    // A finished package of `bytes` (tests, tools).
    [[nodiscard]] static Result<PackageFile> from_bytes(const std::filesystem::path& temp_root,
                                                        std::string_view product_name,
                                                        std::string_view version,
                                                        std::string_view bytes);

    // A finished package kept on disk earlier (`keep`), read back for a new verification: the
    // object owns `directory` again, which goes when it is dropped.
    [[nodiscard]] static Result<PackageFile> open_kept(const std::filesystem::path& directory,
                                                       const std::filesystem::path& path);

    PackageFile(PackageFile&&) noexcept;
    PackageFile& operator=(PackageFile&&) noexcept;
    ~PackageFile();

    // While writing.
    [[nodiscard]] Result<void> append(std::span<const unsigned char> bytes);
    // Forgets everything written: the server sends the package again from its first byte.
    [[nodiscard]] Result<void> restart();
    // Ends writing and opens the file again, read-only, for verification and the installer.
    // What is read from then on is what the installer will be started from.
    [[nodiscard]] Result<void> finish();

    // After finish: the bytes in order, in blocks of at most `block` bytes.
    [[nodiscard]] Result<void> read(const std::function<void(std::span<const unsigned char>)>& sink,
                                    size_t block = size_t{1} << 20) const;
    [[nodiscard]] Result<size_t> read_at(uint64_t offset, std::span<unsigned char> buffer) const;

    [[nodiscard]] uint64_t size() const;
    [[nodiscard]] PackageKind kind() const;
    [[nodiscard]] const std::filesystem::path& directory() const;
    // "<product>-<version>-installer.exe" or ".msi", "-package.zip", or "-package" for bytes
    // that are no installer package; empty until the name is decided.
    [[nodiscard]] const std::filesystem::path& path() const;

    // Only one install at a time may use the folder; false when another one holds it.
    [[nodiscard]] bool claim();
    void release_claim();
    // Keeps another file of the folder (an installer extracted from the package) open with the
    // package's own, until the package is dropped or the process ends.
    void hold(FileHandle file);
    // An installer was started from the folder: it now owns it, and the folder stays.
    void hand_over();
    // The folder stays when the package is dropped, for an install later (`open_kept`).
    void keep() { hand_over(); }

private:
    struct State;
    explicit PackageFile(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace qm::updater
