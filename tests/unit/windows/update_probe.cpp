// The shell's background update without a window, for the update loop under wine: the
// program's own updater settings with the endpoint and key of the test, the background task's
// steps, and the program's own exit. A started installer ends the process with 0; anything
// else ends it with 1 and the reason on stderr. QM_PROBE_MSI_LOG, when set, is handed to msiexec
// as its log file; QM_PROBE_IGNORE_REFUSALS, when set, leaves the start records unread.
//
//   update_probe <endpoint> <public key, Base64> <version to run as> [program arguments...]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "os/process_end.hpp"
#include "src/background_update.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: update_probe <endpoint> <pubkey> <version> [args...]\n");
        return 2;
    }
    const auto record = qm::config::make_config_record();
    qm::Json settings = *record.plugin("updater");
    settings["endpoints"] = qm::Json::array({argv[1]});
    settings["pubkey"] = argv[2];
    settings["dangerousInsecureTransportProtocol"] = true;
    // The test reads the Windows Installer's own log to see what the package did.
    if (const char* log = std::getenv("QM_PROBE_MSI_LOG"); log != nullptr && *log != '\0')
        settings["windows"]["installerArgs"] = qm::Json::array({"/l*v", log});

    auto version = qm::SemVer::parse(argv[3]);
    if (!version) {
        std::fprintf(stderr, "%s\n", version.error().message.c_str());
        return 2;
    }
    qm::updater::UpdaterContext context;
    context.product_name = qm::config::kProductName;
    context.current_version = *version;
    // The program path first, then what the program was started with.
    context.launch_args.push_back(argv[0]);
    for (int i = 4; i < argc; ++i)
        context.launch_args.push_back(argv[i]);
    context.hooks.exit_process = [](int status) { qm::os::terminate_process(status); };
    auto updater = qm::updater::Updater::create(&settings, std::move(context));
    if (!updater) {
        std::fprintf(stderr, "%s\n", updater.error().message.c_str());
        return 1;
    }
    // The background task drops its errors; the probe says why it is still here. It reads the
    // records of this machine's installation as the program does.
    // QM_PROBE_IGNORE_REFUSALS stands for a kept version older than refusals: it reads none.
    const char* ignore = std::getenv("QM_PROBE_IGNORE_REFUSALS");
    const auto records = ignore && *ignore
                             ? qm::installation::Record{}
                             : qm::installation::read_record().value_or(qm::installation::Record{});
    qm::app::background_update(*updater, records);
    auto update = updater->check();
    std::fprintf(stderr, "no installer was started: %s\n",
                 !update    ? update.error().message.c_str()
                 : !*update ? "no update"
                 : qm::installation::is_refused((*update)->version, records)
                     ? "the offered version was rolled back here"
                     : "the download, verification or install failed");
    return 1;
}
