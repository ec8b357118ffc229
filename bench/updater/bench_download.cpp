// One download of a package from a local server, in one of two ways:
//   bench_download floor <url> <dir>                     bare libcurl into a file in <dir>,
//                                                        then BLAKE2b-512 of that file read back
//   bench_download updater <url> <sig> <pubkey> <dir>    the updater: download to its update
//                                                        folder in <dir>, read back, verify
// Prints "seconds=<s> verify_seconds=<s> peak_above_baseline=<bytes> size=<bytes>"; for the
// updater, seconds is the whole download and verification and verify_seconds is 0.
#include <curl/curl.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "updater/download.hpp"
#include "updater/updater.hpp"

namespace {

long vm_value_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::strlen(key)));
    }
    return 0;
}

// Resets the peak so that it measures this run only.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

size_t to_file(char* data, size_t size, size_t count, void* user) {
    return std::fwrite(data, size, count, static_cast<FILE*>(user)) * size;
}

std::string read(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return 2;
    std::string mode = argv[1];
    std::string url = argv[2];
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (sodium_init() < 0)
        return 1;
    std::string sig, key;
    std::filesystem::path dir = argv[3];
    if (mode == "updater") {
        if (argc < 6)
            return 2;
        sig = read(argv[3]);
        key = read(argv[4]);
        dir = argv[5];
    }
    reset_peak();
    long baseline = vm_value_kb("VmRSS:");
    auto start = std::chrono::steady_clock::now();
    double verify_seconds = 0;
    uint64_t size = 0;
    if (mode == "floor") {
        auto path = dir / "floor.bin";
        FILE* out = std::fopen(path.c_str(), "wb");
        if (out == nullptr)
            return 1;
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &to_file);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, out);
        if (curl_easy_perform(h) != CURLE_OK)
            return 1;
        curl_easy_cleanup(h);
        std::fclose(out);
        // The least any verification must do: one pass of BLAKE2b-512 over the file.
        auto verify_start = std::chrono::steady_clock::now();
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::ifstream in(path, std::ios::binary);
        std::vector<char> block(size_t{1} << 20);
        while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount()) {
            crypto_generichash_update(&state, reinterpret_cast<unsigned char*>(block.data()),
                                      static_cast<unsigned long long>(in.gcount()));
            size += static_cast<uint64_t>(in.gcount());
        }
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash_final(&state, digest, sizeof digest);
        verify_seconds = since(verify_start);
        std::filesystem::remove(path);
    } else {
        qm::updater::AvailableUpdate update;
        update.download_url = *qm::Url::parse(url);
        update.signature = sig;
        update.version = "2.4.0";
        update.settings.product_name = "Quillmate";
        update.settings.https_only = false;
        update.settings.pubkey = key;
        update.settings.temp_root = dir;
        auto http = qm::updater::make_curl_http_client();
        auto package = qm::updater::download_update(
            update, *http, [](size_t, std::optional<uint64_t>) {}, [] {});
        if (!package) {
            std::fprintf(stderr, "%s\n", package.error().message.c_str());
            return 1;
        }
        size = package->file.size();
    }
    double seconds = since(start) - verify_seconds;
    long peak = vm_value_kb("VmHWM:");
    std::printf("seconds=%.3f verify_seconds=%.3f peak_above_baseline=%ld size=%llu\n", seconds,
                verify_seconds, (peak - baseline) * 1024, static_cast<unsigned long long>(size));
    return 0;
}
