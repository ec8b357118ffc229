#include "updater/install.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "base/random.hpp"
#include "base/utf8_path.hpp"
#include "os/detached.hpp"
#include "os/environment.hpp"

namespace qm::updater {
namespace fs = std::filesystem;
namespace {

std::string errno_message(int error) {
    return std::error_code(error, std::generic_category()).message();
}

Result<void> write_package(const PackageBytes& package, const fs::path& destination) {
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!out)
        return fail(errno_message(errno));
    for (auto fragment : package.fragments()) {
        out.write(reinterpret_cast<const char*>(fragment.data()),
                  static_cast<std::streamsize>(fragment.size()));
        if (!out)
            return fail(errno_message(errno));
    }
    out.close();
    if (!out)
        return fail(errno_message(errno));
    return {};
}

// Removes an update folder when the install gives up before the installer owns it.
class FolderRemoval {
public:
    explicit FolderRemoval(fs::path directory) : m_directory(std::move(directory)) {}
    FolderRemoval(const FolderRemoval&) = delete;
    FolderRemoval& operator=(const FolderRemoval&) = delete;
    ~FolderRemoval() {
        if (m_directory.empty())
            return;
        std::error_code ignored;
        fs::remove_all(m_directory, ignored);
    }
    void keep() { m_directory.clear(); }

private:
    fs::path m_directory;
};

// The bytes are run by what they hold, so what they hold must be what was signed: an MSI signed
// as a setup program would otherwise be run all the same.
Result<void> signed_kind_holds(const InstallRequest& request, InstallerType found) {
    return check_installer_kind(request.signed_kind, found == InstallerType::msi
                                                         ? InstallerKind::msi
                                                         : InstallerKind::nsis);
}

}  // namespace

PackageKind detect_package_kind(std::string_view head) {
    auto starts = [&](std::string_view prefix) { return head.starts_with(prefix); };
    using namespace std::string_view_literals;
    if (starts("PK\x03\x04"sv) || starts("PK\x05\x06"sv) || starts("PK\x07\x08"sv) ||
        starts("PK00PK\x03\x04"sv)) {
        return PackageKind::zip;
    }
    if (starts("MZ"))
        return PackageKind::nsis;
    if (starts("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv))
        return PackageKind::msi;
    return PackageKind::invalid;
}

Result<fs::path> make_update_directory(const fs::path& parent, std::string_view product_name,
                                       std::string_view version) {
    auto suffix = random_alphanumeric(6);
    if (!suffix)
        return std::unexpected(suffix.error());
    fs::path dir =
        parent / (std::string(product_name) + "-" + std::string(version) + "-updater-" + *suffix);
    std::error_code ec;
    if (!fs::create_directory(dir, ec)) {
        return fail(ec ? ec.message() : errno_message(EEXIST));
    }
    return dir;
}

std::optional<FoundInstaller> find_installer(const fs::path& directory) {
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        auto extension = it->path().extension();
        if (extension == ".exe")
            return FoundInstaller{it->path(), InstallerType::nsis};
        if (extension == ".msi")
            return FoundInstaller{it->path(), InstallerType::msi};
    }
    return std::nullopt;
}

Result<InstallerLaunch> prepare_installer(const InstallRequest& request,
                                          const PackageBytes& package, const fs::path& temp_root) {
    // 1. What the bytes are, and the installer on disk.
    PackageKind kind = detect_package_kind(package.head(8));
    if (kind == PackageKind::invalid)
        return fail("invalid updater binary format");
    auto dir = make_update_directory(temp_root, request.product_name, request.version);
    if (!dir)
        return std::unexpected(dir.error());
    // A folder that will never be run from is only litter in the user's temporary files.
    FolderRemoval removal(*dir);
    FoundInstaller installer;
    if (kind == PackageKind::zip) {
        if (auto ok = extract_zip(package, *dir); !ok)
            return std::unexpected(ok.error());
        auto found = find_installer(*dir);
        if (!found)
            return fail("binary for the current target not found in the archive");
        installer = std::move(*found);
        QM_TRY(signed_kind_holds(request, installer.type));
    } else {
        const char* suffix = kind == PackageKind::nsis ? "-installer.exe" : "-installer.msi";
        installer.path = *dir / (request.product_name + "-" + request.version + suffix);
        installer.type = kind == PackageKind::nsis ? InstallerType::nsis : InstallerType::msi;
        QM_TRY(signed_kind_holds(request, installer.type));
        if (auto ok = write_package(package, installer.path); !ok) {
            return std::unexpected(ok.error());
        }
    }
    // 2-4. The command line.
    std::vector<std::string> process_args;
    if (request.launch_args.size() > 1) {
        process_args.assign(request.launch_args.begin() + 1, request.launch_args.end());
    }
    InstallerLaunch launch;
    launch.directory = *dir;
    if (installer.type == InstallerType::nsis) {
        launch.program = installer.path;
        launch.args = nsis_arguments(request.windows.install_mode, process_args,
                                     request.windows.installer_args);
    } else {
        launch.program = msiexec_program(os::environment_text("SYSTEMROOT"));
        launch.args = msi_arguments(request.windows.install_mode, path_to_utf8(installer.path),
                                    process_args, request.windows.installer_args);
    }
    removal.keep();
    return launch;
}

Result<void> install_update(const AvailableUpdate& update, const DownloadedPackage& package) {
    std::error_code ec;
    auto temp_root = std::filesystem::temp_directory_path(ec);
    if (ec)
        return fail(ec.message());
    const UpdaterSettings& settings = update.settings;
    InstallRequest request{settings.product_name, update.version, settings.windows,
                           settings.launch_args, package.identity.kind};
    auto launch = prepare_installer(request, package.bytes, temp_root);
    if (!launch)
        return std::unexpected(launch.error());
    // The program ends only for an installer that runs: one that a policy, a virus scanner or a
    // full disk stops would otherwise leave the clinic without the program at every start.
    if (auto started = os::shell_start(launch->program, join_arguments(launch->args)); !started) {
        std::error_code ignored;
        std::filesystem::remove_all(launch->directory, ignored);
        return fail("the installer could not be started: " + started.error().message);
    }
    if (settings.hooks.before_exit)
        settings.hooks.before_exit();
    if (settings.hooks.exit_process)
        settings.hooks.exit_process(0);
    return {};
}

}  // namespace qm::updater
