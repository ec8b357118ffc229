#!/usr/bin/env python3
"""Makes a signed release for the update stand-in: a ZIP holding `setup.exe` (here a shell
script that records the arguments it was started with), its minisign signature, and latest.json.
"""
import argparse
import base64
import json
import os
import subprocess
import zipfile


def make_release(out_dir, version, secret_key, record_file, base_url, tamper=False):
    os.makedirs(out_dir, exist_ok=True)
    script = ("#!/bin/sh\n"
              "# Stands in for the installer: records how it was started.\n"
              f"printf '%s\\n' \"$@\" > '{record_file}.tmp' && mv '{record_file}.tmp' '{record_file}'\n")
    package = os.path.join(out_dir, f"Quillmate_{version}_x64-setup.zip")
    with zipfile.ZipFile(package, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("readme.txt", "Quillmate update\n")
        info = zipfile.ZipInfo("setup.exe")
        info.external_attr = 0o755 << 16
        z.writestr(info, script)
    subprocess.run(["minisign", "-S", "-s", secret_key, "-m", package, "-t", f"Quillmate {version} windows-x86_64-nsis"],
                   check=True, stdout=subprocess.DEVNULL, input=b"")
    with open(package + ".minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    if tamper:
        with open(package, "ab") as f:
            f.write(b"tampered")
    manifest = {
        "version": version,
        "notes": "Quillmate " + version,
        "pub_date": "2026-12-01T09:00:00Z",
        "platforms": {"windows-x86_64": {"url": f"{base_url}/{os.path.basename(package)}",
                                          "signature": signature}},
    }
    with open(os.path.join(out_dir, "latest.json"), "w") as f:
        json.dump(manifest, f)
    return package


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--version", default="2.4.0")
    parser.add_argument("--key", required=True, help="minisign secret key (no password)")
    parser.add_argument("--record", required=True, help="where the stand-in installer writes its arguments")
    parser.add_argument("--base-url", required=True)
    parser.add_argument("--tamper", action="store_true")
    args = parser.parse_args()
    print(make_release(args.out, args.version, args.key, args.record, args.base_url, args.tamper))


if __name__ == "__main__":
    main()
