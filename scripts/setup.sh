#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need. As root it installs
# what is missing; as another user it only says what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config clang-format git
  libwebkit2gtk-4.1-dev libcurl4-openssl-dev libsodium-dev libbrotli-dev brotli
  nlohmann-json3-dev libzip-dev zip unzip
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb x11-utils xdotool imagemagick dbus-x11 xdg-utils openbox
  minisign openssl osslsigncode python3 curl nodejs npm ccache
  clang-16 libclang-rt-16-dev
)
if [[ "${1:-}" == "--windows" ]]; then
  packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
             wine wine64 dpkg-dev autoconf automake libtool make nsis msitools wixl)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The machine's own node and npm (if any) serve as well as Debian's.
if command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}")
fi
if command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm}")
fi
missing=($(printf '%s\n' "${missing[@]}" | grep -v '^$' || true))
if [[ ${#missing[@]} -gt 0 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages (install them as root): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The page-script tests' development dependencies from npm, as locked in tests/js (the DOM, and
# the Node release it needs, which may be newer than the system's).
# The lock file that was installed is kept beside the packages, so a second run installs nothing.
if ! cmp -s tests/js/package-lock.json tests/js/node_modules/.installed-lock.json 2>/dev/null; then
  npm ci --prefix tests/js --no-audit --no-fund --loglevel=error >/dev/null
  cp tests/js/package-lock.json tests/js/node_modules/.installed-lock.json
fi
