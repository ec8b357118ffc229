#!/usr/bin/env python3
"""Makes a package written by wixl the same bytes for the same inputs: wixl stamps the summary
information with the time of writing and a random revision (package code). Both are replaced in
place, lengths unchanged: the times by SOURCE_DATE_EPOCH, the revision by the given code.

    fix_msi_stamps.py <package.msi> <package code GUID> <seconds since 1970>
"""
import re
import sys
import time

FILETIME_EPOCH_OFFSET = 116444736000000000  # 1601-01-01 to 1970-01-01 in 100 ns steps
VT_FILETIME = b"\x40\x00\x00\x00"


def main():
    path, code, epoch = sys.argv[1], sys.argv[2].upper(), int(sys.argv[3])
    with open(path, "rb") as f:
        data = bytearray(f.read())
    guids = list(re.finditer(rb"\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}\x00",
                             data))
    summary = [m for m in guids if data[m.start() - 8:m.start() - 4] == b"\x1e\x00\x00\x00"]
    if len(summary) != 1:
        sys.exit(f"fix_msi_stamps: expected one revision in the summary, found {len(summary)}")
    start = summary[0].start()
    data[start:start + 38] = ("{" + code.strip("{}") + "}").encode()
    # The times of writing: FILETIME properties within a day of now.
    now = (int(time.time()) * 10**7) + FILETIME_EPOCH_OFFSET
    fixed = (epoch * 10**7 + FILETIME_EPOCH_OFFSET).to_bytes(8, "little")
    count = 0
    for m in re.finditer(re.escape(VT_FILETIME), bytes(data)):
        value = int.from_bytes(data[m.end():m.end() + 8], "little")
        if abs(value - now) < 86400 * 10**7:
            data[m.end():m.end() + 8] = fixed
            count += 1
    if count != 2:
        sys.exit(f"fix_msi_stamps: expected the two times of the summary, found {count}")
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
