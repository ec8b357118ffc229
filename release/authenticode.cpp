/*
 * Runs osslsigncode twice on a file: extracting shows whether a signature is present, then
 * verifying shows whether it holds against the CA file. The first step that fails decides the
 * report, so trusted is set only after both exit with 0 in time. Each run has a limit of 60
 * seconds.
 */
#include "release/authenticode.hpp"

#include <system_error>

#include "os/launch.hpp"

namespace qm::release {

AuthenticodeReport check_authenticode(const std::filesystem::path& file,
                                      const std::filesystem::path& ca_file) {
    using namespace std::chrono_literals;
    namespace fs = std::filesystem;
    std::string name = file.filename().string();
    auto run = [](const std::vector<std::string>& argv) {
        return os::run_to_exit(argv, os::ProgramLookup::on_path, {{}, 60s, true});
    };
    // Whether there is a signature at all, told apart from one that does not verify.
    fs::path extracted = file;
    // Appends to the file name without a separator: setup.exe gives setup.exe.signature in the
    // same folder.
    extracted += ".signature";
    auto present = run(
        {"osslsigncode", "extract-signature", "-in", file.string(), "-out", extracted.string()});
    std::error_code ignored;
    // Only the exit status is needed, so the extracted copy goes before any return; with the error
    // code, a failed removal does not throw.
    fs::remove(extracted, ignored);
    if (!present)
        return {false, "authenticode: cannot run osslsigncode: " + present.error().message()};
    if (!present->in_time || present->status != 0)
        return {false, "authenticode: " + name + " is not signed"};
    auto verified =
        run({"osslsigncode", "verify", "-CAfile", ca_file.string(), "-in", file.string()});
    if (!verified)
        return {false, "authenticode: cannot run osslsigncode: " + verified.error().message()};
    if (!verified->in_time || verified->status != 0)
        return {false, "authenticode: the signature of " + name + " does not verify with " +
                           ca_file.string()};
    return {true, "authenticode: " + name + " is signed and verifies with " + ca_file.string()};
}

}  // namespace qm::release
