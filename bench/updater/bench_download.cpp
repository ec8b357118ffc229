// One download of a package from a local server, in one of two ways:
//   bench_download floor <url>                      bare libcurl into a growing std::string
//   bench_download updater <url> <sig> <pubkey>      the updater: download, hash, verify
// Prints "seconds=<s> peak_above_baseline=<bytes> size=<bytes>".
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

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

size_t append(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::string read(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    std::string mode = argv[1];
    std::string url = argv[2];
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::string sig, key;
    if (mode == "updater") {
        if (argc < 5)
            return 2;
        sig = read(argv[3]);
        key = read(argv[4]);
    }
    reset_peak();
    long baseline = vm_value_kb("VmRSS:");
    auto start = std::chrono::steady_clock::now();
    uint64_t size = 0;
    if (mode == "floor") {
        std::string body;
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
        if (curl_easy_perform(h) != CURLE_OK)
            return 1;
        curl_easy_cleanup(h);
        size = body.size();
    } else {
        qm::updater::AvailableUpdate update;
        update.download_url = *qm::Url::parse(url);
        update.signature = sig;
        update.version = "2.4.0";
        update.settings.product_name = "Quillmate";
        // The local server speaks plain http.
        update.settings.https_only = false;
        update.settings.pubkey = key;
        auto http = qm::updater::make_curl_http_client();
        auto package = qm::updater::download_update(
            update, *http, [](size_t, std::optional<uint64_t>) {}, [] {});
        if (!package) {
            std::fprintf(stderr, "%s\n", package.error().message.c_str());
            return 1;
        }
        size = package->bytes.size();
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long peak = vm_value_kb("VmHWM:");
    std::printf("seconds=%.3f peak_above_baseline=%ld size=%llu\n", seconds,
                (peak - baseline) * 1024, static_cast<unsigned long long>(size));
    return 0;
}
