// One request for the loader page's document through the local origin's handler, against a
// bare Brotli decompression of the same stored bytes: the handler may cost at most twice that.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <string>

#include "base/text.hpp"
#include "config/assets.hpp"

namespace {

const qm::config::EmbeddedAssets& assets() {
    static const qm::config::EmbeddedAssets table = qm::config::make_embedded_assets();
    return table;
}

void shell_handler(benchmark::State& state) {
    const std::string origin = "http://127.0.0.1:8000";
    for (auto _ : state) {
        auto response = qm::config::serve_asset(assets(), "shell://localhost/index.html", origin);
        benchmark::DoNotOptimize(response.body.data());
    }
}

void bare_brotli(benchmark::State& state) {
    const auto* stored = assets().stored("/index.html");
    for (auto _ : state) {
        std::string out(stored->content_size, '\0');
        size_t size = out.size();
        auto result = BrotliDecoderDecompress(stored->stored.size(), stored->stored.data(), &size,
                                              reinterpret_cast<uint8_t*>(out.data()));
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(out.data());
    }
}

// Where the handler's time goes: the table's decompression, and the pass over the document's
// text that every HTML answer gets.
void table_get(benchmark::State& state) {
    for (auto _ : state) {
        auto content = assets().get("/index.html");
        benchmark::DoNotOptimize(content->data());
    }
}

void utf8_pass(benchmark::State& state) {
    const std::string content = *assets().get("/index.html");
    for (auto _ : state) {
        auto text = qm::utf8_lossy(content);
        benchmark::DoNotOptimize(text.data());
    }
}

BENCHMARK(shell_handler);
BENCHMARK(bare_brotli);
BENCHMARK(table_get);
BENCHMARK(utf8_pass);

}  // namespace

BENCHMARK_MAIN();
