#!/usr/bin/env python3
"""Configures and builds the program a second time with QUILLMATE_DEV_LOADER=ON, so that its
main window starts on the loader page; everything else (hosted origin, update endpoint and key,
stand-in ports) is taken from the development build beside it. Only the program is built there.
Used by the loader page's end-to-end test and by `scripts/run.sh --loader`.

    build_loader.py <development build folder> <loader build folder>
"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import REPO, cmake_cache  # noqa: E402


def settings(dev):
    cache = cmake_cache(dev)
    endpoint = cache["QUILLMATE_UPDATE_ENDPOINT"]
    if not endpoint.startswith("http://127.0.0.1:"):
        raise SystemExit(f"{dev}: the update endpoint {endpoint} is not a loopback stand-in")
    return {
        "QUILLMATE_HOSTED_APP_ORIGIN": cache["QUILLMATE_HOSTED_APP_ORIGIN"],
        "QUILLMATE_REMOTE_ORIGINS": cache["QUILLMATE_REMOTE_ORIGINS"],
        "QUILLMATE_UPDATE_ENDPOINT": endpoint,
        "QUILLMATE_UPDATER_PUBKEY": cache["QUILLMATE_UPDATER_PUBKEY"],
        "QUILLMATE_UPDATER_INSECURE_TRANSPORT": "ON",
        "QUILLMATE_BACKEND": cache["QUILLMATE_BACKEND"],
        "QUILLMATE_DEV_LOADER": "ON",
        # No optimisation and no debug information: the cheapest program to compile.
        "CMAKE_BUILD_TYPE": "",
        "QUILLMATE_BUILD_TESTS": "OFF",
    }


def main():
    dev, out = (os.path.abspath(p) for p in sys.argv[1:3])
    start = time.monotonic()
    wanted = settings(dev)
    cache_file = os.path.join(out, "CMakeCache.txt")
    have = cmake_cache(out) if os.path.exists(cache_file) else {}
    if any(have.get(k) != v for k, v in wanted.items()):
        subprocess.run(["cmake", "-G", "Ninja", "-S", REPO, "-B", out,
                        *(f"-D{k}={v}" for k, v in wanted.items())], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", out, "--target", "quillmate", "-j2"], check=True, stdout=subprocess.DEVNULL)
    # Releases offered to this program are signed with the key it was configured with.
    shutil.copytree(os.path.join(dev, "keys"), os.path.join(out, "keys"), dirs_exist_ok=True)
    print(f"loader build of the program ready in {out} ({time.monotonic() - start:.0f} s)")


if __name__ == "__main__":
    main()
