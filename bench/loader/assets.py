#!/usr/bin/env python3
"""One request for the loader page's document through the local origin's handler, against a bare
Brotli decompression of the same stored bytes (bench_loader_assets), and their ratio: the handler
may cost at most twice the decompression.
Usage: assets.py <build dir>   (QM_BENCH_SMOKE=1: a few milliseconds of each, to show it runs)
"""
import json
import os
import subprocess
import sys
import tempfile


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/dev")
    min_time = "0.005" if os.environ.get("QM_BENCH_SMOKE") == "1" else "0.5"
    with tempfile.TemporaryDirectory(prefix="qm-bench-assets-") as tmp:
        out = os.path.join(tmp, "out.json")
        subprocess.run([os.path.join(build, "bench", "loader", "bench_loader_assets"),
                        f"--benchmark_min_time={min_time}", f"--benchmark_out={out}",
                        "--benchmark_out_format=json"], check=True)
        with open(out) as f:
            times = {b["name"]: b["real_time"] for b in json.load(f)["benchmarks"]}
    print(f"ratio handler/bare Brotli: {times['shell_handler'] / times['bare_brotli']:.3f}   (target <= 2)")


if __name__ == "__main__":
    main()
