// The release tool's check against the shell's own check, download and verification of the same
// release, alternating in one process so that both see the same machine; the best of each.
//
//   bench_release_check <endpoint> <public key, Base64> [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.hpp"
#include "release/release_check.hpp"
#include "updater/updater.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What the shell's background task does before it installs.
bool shell_download_and_verify(const std::string& endpoint, const std::string& pubkey) {
    // The assignments below change a copy taken from the built-in updater settings, so everything
    // except the endpoint, the key and the transport switch stays as the program ships it.
    const auto record = qm::config::make_config_record();
    qm::Json settings = *record.plugin("updater");
    settings["endpoints"] = qm::Json::array({endpoint});
    settings["pubkey"] = pubkey;
    settings["dangerousInsecureTransportProtocol"] = true;
    qm::updater::UpdaterContext context;
    context.product_name = qm::config::kProductName;
    // The same version that main puts into the tool's request, so both sides judge the release
    // against one installed version.
    context.current_version = *qm::SemVer::parse("2.3.5");
    context.launch_args = {"quillmate.exe"};
    auto updater = qm::updater::Updater::create(&settings, std::move(context));
    if (!updater)
        return false;
    auto update = updater->check();
    // A failed check and a check that finds no update both count as failure: either way there is
    // no package to time.
    if (!update || !*update)
        return false;
    auto package = updater->download(
        **update, [](size_t, std::optional<uint64_t>) {}, [] {});
    return package.has_value();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    std::string endpoint = argv[1], pubkey = argv[2];
    int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    // Starting values far above a real round, so the first round replaces both.
    double best_shell = 1e9, best_tool = 1e9;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (!shell_download_and_verify(endpoint, pubkey)) {
            std::fprintf(stderr, "the shell's download failed\n");
            return 1;
        }
        // The span covers building the settings and the updater as well as the network and
        // verification work.
        best_shell = std::min(best_shell, seconds_since(start));

        start = std::chrono::steady_clock::now();
        qm::release::CheckRequest request;
        request.location = endpoint;
        request.pubkey = pubkey;
        request.current_version = "2.3.5";
        auto outcome = qm::release::check_release(request);
        // Any other verdict ends the run, so a round that did not end in an install verdict never
        // enters the best times.
        if (outcome.verdict != qm::release::Verdict::install) {
            std::fprintf(stderr, "check: %s\n", outcome.text.c_str());
            return 1;
        }
        best_tool = std::min(best_tool, seconds_since(start));
    }
    // The ratio divides the two best times, which may come from different rounds; 0.400 s for the
    // tool against 0.500 s for the shell prints 0.800.
    std::printf("shell check+download+verify %.3f s, quillmate-release check %.3f s, ratio %.3f\n",
                best_shell, best_tool, best_tool / best_shell);
    return 0;
}
