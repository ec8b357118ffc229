#!/usr/bin/env python3
"""Configures and builds the program a second time beside the development build, as one of two
variants; everything else (hosted origin, update key, stand-in ports) is taken from the
development build. Only the program is built there.

  https   the update endpoint on https and plain http refused, as the released program is
  loader  QUILLMATE_DEV_LOADER=ON: the main window starts on the loader page (also used by
          `scripts/run.sh --loader`)

Usage: build_variant.py <https|loader> <development build folder> <variant build folder>

The variant is compiled as the development build is: the same compilers, flags and compiler
launcher. Where that launcher is ccache (scripts/configure-dev.sh sets it up so), a variant folder
at the same depth as the development build's finds every object that does not depend on the
changed settings already compiled, so the variant costs a few files and its link.
"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import REPO, cmake_cache  # noqa: E402


def settings(kind, dev):
    cache = cmake_cache(dev)
    endpoint = cache["QUILLMATE_UPDATE_ENDPOINT"]
    if not endpoint.startswith("http://127.0.0.1:"):
        raise SystemExit(f"{dev}: the update endpoint {endpoint} is not a loopback stand-in")
    wanted = {
        "QUILLMATE_HOSTED_APP_ORIGIN": cache["QUILLMATE_HOSTED_APP_ORIGIN"],
        "QUILLMATE_REMOTE_ORIGINS": cache["QUILLMATE_REMOTE_ORIGINS"],
        "QUILLMATE_UPDATE_ENDPOINT": endpoint,
        "QUILLMATE_UPDATER_PUBKEY": cache["QUILLMATE_UPDATER_PUBKEY"],
        "QUILLMATE_UPDATER_INSECURE_TRANSPORT": "ON",
        "QUILLMATE_DEV_LOADER": "OFF",
        "QUILLMATE_BACKEND": cache["QUILLMATE_BACKEND"],
        "QUILLMATE_BUILD_TESTS": "OFF",
    }
    for key in ("CMAKE_BUILD_TYPE", "CMAKE_C_COMPILER", "CMAKE_CXX_COMPILER", "CMAKE_C_FLAGS", "CMAKE_CXX_FLAGS",
                "CMAKE_EXE_LINKER_FLAGS", "CMAKE_C_COMPILER_LAUNCHER", "CMAKE_CXX_COMPILER_LAUNCHER"):
        wanted[key] = cache.get(key, "")
    if kind == "https":
        # The same port: the stand-ins are locked for one end-to-end test at a time.
        wanted["QUILLMATE_UPDATE_ENDPOINT"] = "https://" + endpoint[len("http://"):]
        wanted["QUILLMATE_UPDATER_INSECURE_TRANSPORT"] = "OFF"
    elif kind == "loader":
        wanted["QUILLMATE_DEV_LOADER"] = "ON"
    else:
        raise SystemExit(f"unknown variant {kind}")
    return wanted


def main():
    kind = sys.argv[1]
    dev, out = (os.path.abspath(p) for p in sys.argv[2:4])
    start = time.monotonic()
    wanted = settings(kind, dev)
    cache_file = os.path.join(out, "CMakeCache.txt")
    have = cmake_cache(out) if os.path.exists(cache_file) else {}
    if any(have.get(k) != v for k, v in wanted.items()):
        subprocess.run(["cmake", "-G", "Ninja", "-S", REPO, "-B", out,
                        *(f"-D{k}={v}" for k, v in wanted.items())], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", out, "--target", "quillmate", "-j2"], check=True,
                   stdout=subprocess.DEVNULL)
    # Releases offered to this program are signed with the key it was configured with.
    shutil.copytree(os.path.join(dev, "keys"), os.path.join(out, "keys"), dirs_exist_ok=True)
    print(f"{kind} build of the program ready in {out} ({time.monotonic() - start:.0f} s)")


if __name__ == "__main__":
    main()
