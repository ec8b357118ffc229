// quillmate-release: the release owner's side of the updater.
//
//   quillmate-release manifest --version V --pubkey KEY [--notes TEXT] [--date RFC3339]
//                              (--platform KEY FILE URL)... | --dynamic FILE URL  [--out PATH]
//   quillmate-release check <endpoint URL or manifest file> [--pubkey KEY] [--current V]
//                           [--target KEY] [--start-with STAND-IN [--start-origin ORIGIN]]
//                           [--authenticode-ca PEM]
//
// KEY is a minisign public-key file or its Base64 text. Exit status of check: 0 when the shell
// would install, 2 when it would see no update, 1 when it would refuse or, with --start-with
// (the stand-in runtime's WebView2Loader.dll), when the verified setup program, installed and
// started under wine, does not reach its first page: the shells would go back from it. The
// stand-in serves that page from ORIGIN (default: this build's hosted application origin, which
// a release build shares with the program it checks). With --authenticode-ca, a setup program or
// Windows Installer package whose Authenticode signature is missing or does not chain to PEM is
// refused (exit status 1).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "build_settings.hpp"
#include "release/manifest_writer.hpp"
#include "release/release_check.hpp"

namespace {

using Args = std::vector<std::string>;

int usage() {
    std::cerr << "usage:\n"
                 "  quillmate-release manifest --version V --pubkey KEY [--notes TEXT] "
                 "[--date RFC3339]\n"
                 "      (--platform KEY FILE URL)... | --dynamic FILE URL  [--out PATH]\n"
                 "  quillmate-release check <endpoint URL or manifest file> [--pubkey KEY]\n"
                 "      [--current VERSION] [--target KEY]\n"
                 "      [--start-with STAND-IN [--start-origin ORIGIN]] [--authenticode-ca PEM]\n";
    return 64;
}

// Now, or SOURCE_DATE_EPOCH when set, so that a release build can fix the date.
std::string release_date() {
    std::time_t when = std::time(nullptr);
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch)
        when = static_cast<std::time_t>(std::strtoll(epoch, nullptr, 10));
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

int manifest(const Args& args) {
    qm::release::ManifestRequest request;
    request.pub_date = release_date();
    std::optional<std::string> out;
    std::string pubkey;
    for (size_t i = 0; i < args.size(); ++i) {
        auto has = [&](size_t n) { return i + n < args.size(); };
        if (args[i] == "--version" && has(1)) {
            request.version = args[++i];
        } else if (args[i] == "--notes" && has(1)) {
            request.notes = args[++i];
        } else if (args[i] == "--date" && has(1)) {
            request.pub_date = args[++i];
        } else if (args[i] == "--pubkey" && has(1)) {
            pubkey = args[++i];
        } else if (args[i] == "--out" && has(1)) {
            out = args[++i];
        } else if (args[i] == "--platform" && has(3)) {
            request.platforms.push_back({args[i + 1], args[i + 2], args[i + 3]});
            i += 3;
        } else if (args[i] == "--dynamic" && has(2)) {
            request.dynamic_entry = qm::release::PackageEntry{"", args[i + 1], args[i + 2]};
            i += 2;
        } else {
            return usage();
        }
    }
    if (request.version.empty() || pubkey.empty())
        return usage();
    auto key = qm::release::read_pubkey(pubkey);
    if (!key) {
        std::cerr << "quillmate-release: " << key.error().message << "\n";
        return 1;
    }
    request.pubkey = *key;
    auto made = qm::release::make_manifest(request);
    if (!made) {
        std::cerr << "quillmate-release: " << made.error().message << "\n";
        return 1;
    }
    std::string text = made->dump(2) + "\n";
    if (!out) {
        std::cout << text;
        return 0;
    }
    std::ofstream file(*out, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) {
        std::cerr << "quillmate-release: cannot write " << *out << "\n";
        return 1;
    }
    return 0;
}

// A one-line bar on the terminal; nothing when the output goes to a file or a pipe.
class ProgressBar {
public:
    explicit ProgressBar(bool shown) : m_shown(shown) {}

    void chunk(size_t length, std::optional<uint64_t> total) {
        m_received += length;
        if (!m_shown)
            return;
        auto now = std::chrono::steady_clock::now();
        if (now - m_last < std::chrono::milliseconds(100))
            return;
        m_last = now;
        draw(total);
    }
    void finished() {
        if (!m_shown)
            return;
        draw(m_received);
        std::fputs("\n", stderr);
    }

private:
    void draw(std::optional<uint64_t> total) {
        constexpr double mib = 1024.0 * 1024.0;
        if (total && *total > 0) {
            int width = 30;
            auto filled = static_cast<int>(width * std::min<uint64_t>(m_received, *total) / *total);
            std::fprintf(stderr, "\r[%s%s] %3d%% %.1f / %.1f MiB", std::string(filled, '#').c_str(),
                         std::string(width - filled, ' ').c_str(),
                         static_cast<int>(100 * std::min<uint64_t>(m_received, *total) / *total),
                         m_received / mib, *total / mib);
        } else {
            std::fprintf(stderr, "\r%.1f MiB", m_received / mib);
        }
        std::fflush(stderr);
    }

    bool m_shown;
    uint64_t m_received = 0;
    std::chrono::steady_clock::time_point m_last{};
};

int check(const Args& args) {
    if (args.empty())
        return usage();
    qm::release::CheckRequest request;
    request.location = args[0];
    request.pubkey = std::string(qm::build::updater_pubkey);
    request.current_version = qm::build::version;
    for (size_t i = 1; i < args.size(); ++i) {
        bool has_value = i + 1 < args.size();
        if (args[i] == "--pubkey" && has_value) {
            auto key = qm::release::read_pubkey(args[++i]);
            if (!key) {
                std::cerr << "quillmate-release: " << key.error().message << "\n";
                return 1;
            }
            request.pubkey = *key;
        } else if (args[i] == "--current" && has_value) {
            request.current_version = args[++i];
        } else if (args[i] == "--target" && has_value) {
            request.target = args[++i];
        } else if (args[i] == "--start-with" && has_value) {
            request.start_with = std::filesystem::path(args[++i]);
        } else if (args[i] == "--start-origin" && has_value) {
            request.start_origin = args[++i];
        } else if (args[i] == "--authenticode-ca" && has_value) {
            request.authenticode_ca = std::filesystem::path(args[++i]);
        } else {
            return usage();
        }
    }
    ProgressBar bar(::isatty(STDERR_FILENO) == 1);
    request.on_chunk = [&bar](size_t length, std::optional<uint64_t> total) {
        bar.chunk(length, total);
    };
    request.on_finished = [&bar] { bar.finished(); };
    auto outcome = qm::release::check_release(request);
    std::cout << outcome.text << "\n";
    switch (outcome.verdict) {
        case qm::release::Verdict::install:
            return 0;
        case qm::release::Verdict::no_update:
            return 2;
        case qm::release::Verdict::refused:
            return 1;
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Args args(argv + 1, argv + argc);
    if (args.empty())
        return usage();
    std::string command = args[0];
    args.erase(args.begin());
    if (command == "manifest")
        return manifest(args);
    if (command == "check")
        return check(args);
    return usage();
}
