#pragma once
// Running the shell's own check, download, verification and package recognition against a
// published release, and saying what the shell would do.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "updater/available_update.hpp"
#include "updater/http.hpp"

namespace qm::release {

struct CheckRequest {
    // An endpoint URL, or the path of a manifest file on this machine.
    std::string location;
    // Base64 of the minisign public-key file, as the shell's build setting holds it.
    std::string pubkey;
    // The version the shell in the field runs.
    std::string current_version;
    std::optional<std::string> target;
    // A stand-in WebView2Loader.dll: a setup program is then also installed and started under
    // wine (release/start_check.hpp).
    std::optional<std::filesystem::path> start_with;
    std::chrono::seconds start_bound{60};
    // The hosted application's origin in the program under test; this build's own when unset.
    std::optional<std::string> start_origin;
    // The certificate authority (PEM) the installer's Authenticode signature must chain to; an
    // unsigned or wrongly signed setup program or package is then refused.
    std::optional<std::filesystem::path> authenticode_ca;
    updater::ChunkCallback on_chunk;
    updater::FinishedCallback on_finished;
};

enum class Verdict { install, no_update, refused };

struct CheckOutcome {
    Verdict verdict;
    // "would install <version> from <url> as <installer> with <arguments>", the reason there
    // is no update, or the shell's exact error text.
    std::string text;
};

[[nodiscard]] CheckOutcome check_release(
    const CheckRequest& request,
    std::shared_ptr<updater::HttpClient> http = updater::make_curl_http_client());

}  // namespace qm::release
