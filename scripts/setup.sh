#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need. As root it installs
# what is missing; as another user it only says what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format git
  libwebkit2gtk-4.1-dev libcurl4-openssl-dev libsodium-dev libbrotli-dev brotli
  nlohmann-json3-dev libzip-dev zip unzip
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb x11-utils xdotool imagemagick dbus-x11 xdg-utils
  minisign openssl python3 curl nodejs
  clang-16 libclang-rt-16-dev
)
if [[ "${1:-}" == "--windows" ]]; then
  packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
             wine wine64 dpkg-dev autoconf automake libtool make)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The machine's own node (if any) serves as well as Debian's.
if command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}")
fi
# The page-script tests' npm packages (tests/js/package.json) need npm itself.
command -v npm >/dev/null 2>&1 || missing+=(npm)
missing=($(printf '%s\n' "${missing[@]}" | grep -v '^$' || true))

# Exactly the versions of tests/js/package-lock.json, again only when that file changed.
npm_packages() {
  local dir tests_js
  tests_js="$(dirname "$0")/../tests/js"
  dir=$(cd "$tests_js" && pwd)
  if [[ ! -f "$dir/node_modules/.package-lock.json" || "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]]; then
    npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error >/dev/null
  fi
}

if [[ ${#missing[@]} -eq 0 ]]; then
  npm_packages
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages (install them as root): ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
npm_packages
