#pragma once
// The Windows code signature of an installer, as the release owner checks it before the release
// goes out: a setup program that Windows cannot trust is judged by reputation, which a clinic's
// new computer does not have. Checked with osslsigncode, on the build machine.
#include <filesystem>
#include <string>

namespace qm::release {

struct AuthenticodeReport {
    bool trusted = false;
    // One line for the release owner: signed and verified, not signed, or not verifying.
    std::string text;
};

// Whether `file` (a setup program or Windows Installer package) carries an Authenticode
// signature whose chain ends at a certificate of `ca_file`.
[[nodiscard]] AuthenticodeReport check_authenticode(const std::filesystem::path& file,
                                                    const std::filesystem::path& ca_file);

}  // namespace qm::release
