#include "updater/install.hpp"

#include "base/utf8_path.hpp"
#include "os/detached.hpp"
#include "os/environment.hpp"

namespace qm::updater {
namespace fs = std::filesystem;
namespace {

// The bytes are run by what they hold, so what they hold must be what was signed: an MSI signed
// as a setup program would otherwise be run all the same.
Result<void> signed_kind_holds(const InstallRequest& request, InstallerType found) {
    return check_installer_kind(request.signed_kind, found == InstallerType::msi
                                                         ? InstallerKind::msi
                                                         : InstallerKind::nsis);
}

}  // namespace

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

Result<InstallerLaunch> prepare_installer(const InstallRequest& request, PackageFile& package) {
    // What the package is, and the installer on disk: the package itself, already named for its
    // kind, or the installer its archive holds.
    PackageKind kind = package.kind();
    if (kind == PackageKind::invalid)
        return fail("invalid updater binary format");
    FoundInstaller installer;
    if (kind == PackageKind::zip) {
        if (auto ok = extract_zip(package, package.directory()); !ok)
            return std::unexpected(ok.error());
        auto found = find_installer(package.directory());
        if (!found)
            return fail("binary for the current target not found in the archive");
        installer = std::move(*found);
        // Written from the verified archive a moment ago; held and compared with it now, so
        // that nothing can put another program in its place before it starts.
        package.hold(QM_TRY(hold_extracted(package, package.directory(), installer.path)));
    } else {
        installer.path = package.path();
        installer.type = kind == PackageKind::nsis ? InstallerType::nsis : InstallerType::msi;
    }
    QM_TRY(signed_kind_holds(request, installer.type));
    // The command line: the installer's switches, then the program's own arguments.
    std::vector<std::string> process_args;
    if (request.launch_args.size() > 1) {
        process_args.assign(request.launch_args.begin() + 1, request.launch_args.end());
    }
    InstallerLaunch launch;
    launch.directory = package.directory();
    if (installer.type == InstallerType::nsis) {
        launch.program = installer.path;
        launch.args = nsis_arguments(request.windows.install_mode, process_args,
                                     request.windows.installer_args, request.after_install);
    } else {
        launch.program = msiexec_program(os::environment_text("SYSTEMROOT"));
        launch.args =
            msi_arguments(request.windows.install_mode, path_to_utf8(installer.path), process_args,
                          request.windows.installer_args, request.after_install);
    }
    return launch;
}

Result<void> install_update(const AvailableUpdate& update, DownloadedPackage& package) {
    // Two installs of one package (two page calls) would extract into the same folder.
    if (!package.file.claim())
        return fail("the update package is already being installed");
    struct Unclaim {
        PackageFile& file;
        ~Unclaim() { file.release_claim(); }
    } unclaim{package.file};
    const UpdaterSettings& settings = update.settings;
    InstallRequest request{settings.product_name, update.version,        settings.windows,
                           settings.launch_args,  package.identity.kind, settings.after_install};
    auto launch = QM_TRY(prepare_installer(request, package.file));
    // The program ends only for an installer that runs: one that a policy, a virus scanner or a
    // full disk stops would otherwise leave the clinic without the program at every start.
    // The package's handle stays open until the process ends, so that the file started is the
    // file verified.
    if (auto started = os::shell_start(launch.program, join_arguments(launch.args)); !started)
        return fail("the installer could not be started: " + started.error().message);
    package.file.hand_over();
    if (settings.hooks.before_exit)
        settings.hooks.before_exit();
    if (settings.hooks.exit_process)
        settings.hooks.exit_process(0);
    return {};
}

}  // namespace qm::updater
