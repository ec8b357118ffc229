// Verification of a 128 MiB package read back from its file, against the BLAKE2b-512 pass over
// it in memory that it cannot beat and against the minisign tool on the same file.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "updater/minisign.hpp"

namespace {
namespace fs = std::filesystem;

// The same random bytes in three places: `raw` in memory for the hash floor, `package` for the
// updater's verification, and the file `pkg` in `dir` for the minisign tool.
struct Fixture {
    fs::path dir;
    std::optional<qm::updater::PackageFile> package;
    std::string signature_text;
    std::string pubkey_text;
    std::string raw;

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    static std::string b64(const std::string& bytes) {
        std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
        sodium_bin2base64(out.data(), out.size(),
                          reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        // The encoded length counts the terminating zero that libsodium writes; it is cut here.
        // Three bytes give a buffer of 5 and a string of 4.
        out.resize(out.size() - 1);
        return out;
    }

    Fixture() {
        if (sodium_init() < 0)
            std::abort();
        dir = fs::temp_directory_path() / "qm-bench-verify";
        fs::create_directories(dir);
        // QM_BENCH_SMOKE=1: a 16 MiB package, to show the benchmark runs.
        const char* smoke = std::getenv("QM_BENCH_SMOKE");
        // Widened to size_t before the shift: 128 << 20 is 134,217,728 bytes.
        raw.resize(size_t{smoke && std::string(smoke) == "1" ? 16u : 128u} << 20);
        randombytes_buf(raw.data(), raw.size());
        // The temporary stream closes at the end of this statement, so the whole file is on hand
        // before minisign signs it.
        std::ofstream(dir / "pkg", std::ios::binary)
            .write(raw.data(), static_cast<std::streamsize>(raw.size()));
        std::string quiet = " >/dev/null 2>&1 </dev/null";
        // Old keys go first because minisign will not overwrite them. -W makes a key without a
        // password, so neither command waits for input.
        if (std::system(("rm -f " + (dir / "k.*").string() + "; minisign -G -W -p " +
                         (dir / "k.pub").string() + " -s " + (dir / "k.sec").string() + quiet)
                            .c_str()) != 0 ||
            std::system(("minisign -S -s " + (dir / "k.sec").string() + " -m " +
                         (dir / "pkg").string() + quiet)
                            .c_str()) != 0) {
            std::abort();
        }
        package.emplace(qm::updater::PackageFile::from_bytes(dir, "Bench", "1.0.0", raw).value());
        // The whole signature and key files are encoded, comment lines included, as
        // verify_signature is given them below.
        signature_text = b64(read(dir / "pkg.minisig"));
        pubkey_text = b64(read(dir / "k.pub"));
    }
    // The package is released before its folder is removed; left to member destruction, it would
    // go afterwards.
    ~Fixture() {
        package.reset();
        fs::remove_all(dir);
    }
};

// Built on first use. Each benchmark calls this before its loop, so making and signing the package
// is not timed.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_Blake2bFloor(benchmark::State& state) {
    auto& f = fixture();
    unsigned char digest[64];
    for (auto _ : state) {
        crypto_generichash(digest, sizeof digest,
                           reinterpret_cast<const unsigned char*>(f.raw.data()), f.raw.size(),
                           nullptr, 0);
        // Keeps the compiler from dropping a hash whose result nothing reads.
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}

void BM_VerifySignature(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto ok = qm::updater::verify_signature(*f.package, f.signature_text, f.pubkey_text);
        if (!ok)
            state.SkipWithError(ok.error().message.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}

void BM_MinisignTool(benchmark::State& state) {
    auto& f = fixture();
    // With no signature file named, minisign reads `pkg.minisig` beside the package. Each
    // iteration also pays for starting a shell and the tool.
    std::string command = "minisign -Vqm " + (f.dir / "pkg").string() + " -p " +
                          (f.dir / "k.pub").string() + " >/dev/null 2>&1";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("minisign refused the package");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.raw.size()));
}

BENCHMARK(BM_Blake2bFloor)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_VerifySignature)->Unit(benchmark::kMillisecond)->Iterations(5);
// The tool works in a child process, whose time this process's own CPU clock would miss, so
// elapsed time is used.
BENCHMARK(BM_MinisignTool)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
