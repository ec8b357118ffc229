#pragma once
// Whether a release's setup program gives a program that starts: installed silently into a
// scratch wine prefix, with the stand-in WebView2 runtime as its loader, and started once. A
// program that does not show its window on its first page within the bound is one that the
// shells in the field would go back from after two starts.
#include <chrono>
#include <filesystem>
#include <string>

namespace qm::release {

struct StartRequest {
    // The stand-in's WebView2Loader.dll; without one the step is skipped.
    std::filesystem::path standin;
    // The version offered, for the texts.
    std::string version;
    // The hosted application's origin, whose first page the stand-in serves.
    std::string origin;
    std::chrono::seconds bound{60};
};

enum class StartOutcome { reached, not_reached, skipped };

struct StartReport {
    StartOutcome outcome;
    std::string text;
};

[[nodiscard]] StartReport start_under_wine(const std::filesystem::path& setup_program,
                                           const StartRequest& request);

}  // namespace qm::release
