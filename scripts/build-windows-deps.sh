#!/usr/bin/env bash
# Builds the libraries of the Windows program as static x86_64-w64-mingw32 libraries, from
# Debian's own source packages, into a cached prefix (QM_WIN_PREFIX, default
# ~/.cache/quillmate/mingw-prefix). A second run with the same source versions, toolchain and
# script does nothing. As root it installs the tools it lacks and adds the deb-src entries.
#
#   scripts/build-windows-deps.sh            build unless the prefix is current
#   QM_WIN_DEPS_FORCE=1 scripts/...          build again
set -euo pipefail

started=$(date +%s)
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
toolchain="$repo/cmake/toolchain-mingw64.cmake"
prefix=${QM_WIN_PREFIX:-$HOME/.cache/quillmate/mingw-prefix}
stamp="$prefix/.quillmate-deps-stamp"
jobs=$(nproc)
triplet=x86_64-w64-mingw32
packages=(libsodium brotli libzip googletest curl nlohmann-json3)

log() { printf '[windows-deps] %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }
is_root() { [ "$(id -u)" -eq 0 ]; }

# 1. Tools. Debian packages only; zlib for mingw comes prebuilt from Debian as well.
ensure_tools() {
  local missing=()
  command -v $triplet-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
  command -v $triplet-gcc-posix >/dev/null || missing+=(gcc-mingw-w64-x86-64-posix)
  [ -f /usr/$triplet/lib/libz.a ] || missing+=(libz-mingw-w64-dev)
  command -v dpkg-source >/dev/null || missing+=(dpkg-dev)
  command -v cmake >/dev/null || missing+=(cmake)
  command -v ninja >/dev/null || missing+=(ninja-build)
  command -v make >/dev/null || missing+=(make)
  command -v autoreconf >/dev/null || missing+=(autoconf)
  command -v aclocal >/dev/null || missing+=(automake)
  command -v libtoolize >/dev/null || missing+=(libtool)
  command -v pkg-config >/dev/null || missing+=(pkg-config)
  [ ${#missing[@]} -eq 0 ] && return 0
  is_root || die "missing packages (install as root): ${missing[*]}"
  log "installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# 2. Source entries for the same archive as the binary ones.
have_src_index() { [[ $(apt-cache showsrc --only-source libsodium 2>/dev/null) == *$'\nVersion: '* ]]; }

ensure_deb_src() {
  have_src_index && return 0
  is_root || die "no deb-src entries; run once as root"
  local dir=/etc/apt/sources.list.d
  if [ -f $dir/debian.sources ] && ! grep -q '^Types:.*deb-src' $dir/debian.sources; then
    sed -e 's/^Types: deb$/Types: deb-src/' -e '/^#/d' $dir/debian.sources > $dir/quillmate-deb-src.sources
  elif [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > $dir/quillmate-deb-src.list
  fi
  log "adding deb-src entries and updating the package lists"
  apt-get update -qq
  have_src_index || die "the archive offers no source packages"
}

# Versions newest first: the security archive may list a version whose sources it does not
# serve, so the fetch falls back to the next one.
source_versions() {
  apt-cache showsrc --only-source "$1" | sed -n 's/^Version: //p' | sort -u |
    sort -r --version-sort
}

cache_key() {
  {
    for p in "${packages[@]}"; do printf '%s=%s\n' "$p" "$(source_versions "$p" | tr '\n' ' ')"; done
    $triplet-g++-posix --version | head -1
    sha256sum "${BASH_SOURCE[0]}" "$toolchain" | cut -d' ' -f1
  } | sha256sum | cut -d' ' -f1
}

fetch_source() {
  local pkg=$1 v
  for v in $(source_versions "$pkg"); do
    if apt-get source -qq --only-source "$pkg=$v" >"fetch-$pkg.log" 2>&1; then
      log "source $pkg $v"
      echo "$pkg $v" >> versions.txt
      return 0
    fi
    log "source $pkg $v not served, trying an older one"
    rm -rf "${pkg}"_* "${pkg}"-[0-9]*
  done
  die "no source of $pkg could be fetched (see $PWD/fetch-$pkg.log)"
}

src_dir() { find . -maxdepth 1 -type d -name "$1-[0-9]*" | head -1; }

run_lane() {
  local step t
  for step in "$@"; do
    t=$(date +%s)
    "$step"
    log "$step: $(($(date +%s) - t)) s"
  done
}

cmake_dep() {
  local name=$1 src=$2
  shift 2
  cmake -S "$src" -B "build-$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQM_WIN_PREFIX="$stage" -DQM_NO_EMULATOR=ON \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_TESTING=OFF "$@" >"build-$name.log" 2>&1 || die "configure $name failed (see $PWD/build-$name.log)"
}

build_sodium() {
  local src
  src=$(cd "$(src_dir libsodium)" && pwd)
  # Debian's upstream tarball is the bare repository: generate configure as its packaging does.
  (cd "$src" && autoreconf -fi) >build-libsodium.log 2>&1 || die "autoreconf libsodium failed"
  mkdir -p build-libsodium && cd build-libsodium
  # No stack protector: with mingw it drags in libssp, which every consumer would then have
  # to link.
  "$src/configure" --host=$triplet --prefix="$stage" --disable-shared --enable-static \
    --disable-ssp --disable-dependency-tracking CC=$triplet-gcc-posix CFLAGS=-O2 \
    >>../build-libsodium.log 2>&1 || die "configure libsodium failed"
  make -j"$build_jobs" install >>../build-libsodium.log 2>&1 || die "build libsodium failed"
  cd ..
}

build_brotli() {
  # The library's own build always adds shared libraries and the command-line tool; only
  # the three static libraries are needed, under the names pkg-config users expect.
  local src lib
  src=$(src_dir brotli)
  cmake_dep brotli "$src" -DBROTLI_DISABLE_TESTS=ON
  cmake --build build-brotli -j"$build_jobs" --target brotlicommon-static brotlidec-static brotlienc-static \
    >>build-brotli.log 2>&1 || die "build brotli failed"
  mkdir -p "$stage/lib/pkgconfig" "$stage/include"
  cp -r "$src/c/include/brotli" "$stage/include/"
  for lib in common dec enc; do
    cp "build-brotli/libbrotli$lib-static.a" "$stage/lib/libbrotli$lib.a"
  done
  local version
  version=$(sed -n 's/^brotli \([0-9.]*\).*/\1/p' versions.txt)
  write_pc libbrotlicommon "Brotli common dictionary library" "$version" "-lbrotlicommon" ""
  write_pc libbrotlidec "Brotli decoder library" "$version" "-lbrotlidec" "libbrotlicommon"
  write_pc libbrotlienc "Brotli encoder library" "$version" "-lbrotlienc" "libbrotlicommon"
}

write_pc() {
  cat > "$stage/lib/pkgconfig/$1.pc" <<EOF
prefix=$stage
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $1
Description: $2
Version: $3
Requires: $5
Libs: -L\${libdir} $4
Cflags: -I\${includedir}
EOF
}

build_libzip() {
  cmake_dep libzip "$(src_dir libzip)" \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  cmake --build build-libzip -j"$build_jobs" --target install >>build-libzip.log 2>&1 || die "build libzip failed"
}

build_gtest() {
  cmake_dep googletest "$(src_dir googletest)" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  cmake --build build-googletest -j"$build_jobs" --target install >>build-googletest.log 2>&1 ||
    die "build googletest failed"
}

build_curl() {
  # curl's own makefile for MinGW builds from its fixed Windows configuration, skipping the
  # minutes of configure checks of its CMake build. HTTP and HTTPS only, TLS through
  # Schannel (the Windows certificate store), SSPI for proxies that ask for Negotiate or NTLM,
  # wide-character Windows calls so that paths in UTF-8 reach the file system intact.
  local src
  src=$(src_dir curl)
  mkdir -p "$src/lib/$triplet"
  CC=gcc-posix CPPFLAGS=-DHTTP_ONLY CFLAGS=-O2 make -C "$src/lib" -f Makefile.mk -j"$build_jobs" \
    CROSSPREFIX=$triplet- TRIPLET=$triplet CFG=-schannel-sspi-ipv6-unicode libcurl.a \
    >build-curl.log 2>&1 || die "build curl failed (see $PWD/build-curl.log)"
  mkdir -p "$stage/lib/pkgconfig" "$stage/lib/cmake/CURL" "$stage/include/curl"
  cp "$src/lib/libcurl.a" "$stage/lib/"
  cp "$src"/include/curl/*.h "$stage/include/curl/"
  local version syslibs="ws2_32 crypt32 bcrypt advapi32 secur32"
  version=$(sed -n 's/^#define LIBCURL_VERSION "\([0-9.]*\)".*/\1/p' "$src/include/curl/curlver.h")
  cat > "$stage/lib/pkgconfig/libcurl.pc" <<EOF
prefix=$stage
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libcurl
Description: Library to transfer files with HTTP and HTTPS (Schannel)
Version: $version
Libs: -L\${libdir} -lcurl
Libs.private: $(printf -- '-l%s ' $syslibs)
Cflags: -I\${includedir} -DCURL_STATICLIB
EOF
  # What find_package(CURL) looks for first; the static library's users must not declare its
  # functions dllimport, hence CURL_STATICLIB.
  cat > "$stage/lib/cmake/CURL/CURLConfig.cmake" <<EOF
if(NOT TARGET CURL::libcurl)
  get_filename_component(_qm_curl_prefix "\${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  add_library(CURL::libcurl STATIC IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION "\${_qm_curl_prefix}/lib/libcurl.a"
    INTERFACE_INCLUDE_DIRECTORIES "\${_qm_curl_prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES "${syslibs// /;}")
endif()
EOF
  cat > "$stage/lib/cmake/CURL/CURLConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION "$version")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
EOF
}

build_json() {
  cmake_dep nlohmann-json "$(src_dir nlohmann-json3)" -DJSON_BuildTests=OFF -DJSON_Install=ON
  cmake --build build-nlohmann-json --target install >>build-nlohmann-json.log 2>&1 ||
    die "install nlohmann-json failed"
}

main() {
  ensure_tools
  local key=""
  if have_src_index || is_root; then
    ensure_deb_src
    key=$(cache_key)
  fi
  mkdir -p "$(dirname "$prefix")"
  exec 9>"$prefix.lock"
  flock 9
  if [ -z "${QM_WIN_DEPS_FORCE:-}" ] && [ -f "$stamp" ]; then
    if [ -z "$key" ]; then
      log "no source index to compare with; keeping $prefix"
      return 0
    fi
    if [ "$(head -1 "$stamp")" = "$key" ]; then
      log "up to date: $prefix"
      return 0
    fi
  fi
  [ -n "$key" ] || die "no deb-src entries; run once as root"

  scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillmate-win-deps.XXXXXX")
  stage="$prefix.new"
  rm -rf "$stage"
  mkdir -p "$stage"
  cd "$scratch"
  log "building in $scratch with $jobs jobs"
  for p in "${packages[@]}"; do fetch_source "$p"; done

  # Much of the time goes to configure checks, which run one compiler at a time: two lanes
  # that share the cores keep both busy without starting more compilers than there are cores.
  if [ "$jobs" -ge 2 ]; then
    build_jobs=$((jobs / 2))
    run_lane build_sodium &
    local lane_a=$!
    build_jobs=$((jobs - jobs / 2))
    run_lane build_curl build_brotli build_libzip build_gtest build_json &
    local lane_b=$!
    local failed=0
    wait $lane_a || failed=1
    wait $lane_b || failed=1
    [ $failed -eq 0 ] || die "a dependency failed to build"
  else
    build_jobs=$jobs
    run_lane build_sodium build_brotli build_gtest build_curl build_libzip build_json
  fi

  # The prefix is used only from its final place; pkg-config files name it literally.
  grep -rl --null "$stage" "$stage/lib/pkgconfig" "$stage/lib/cmake" "$stage/share" 2>/dev/null |
    xargs -0 -r sed -i "s|$stage|$prefix|g"
  rm -rf "$stage/share/doc" "$stage/share/man" "$stage/bin"
  { echo "$key"; cat versions.txt; } > "$stage/.quillmate-deps-stamp"
  rm -rf "$prefix"
  mv "$stage" "$prefix"
  cd /
  rm -rf "$scratch"
  log "done in $(($(date +%s) - started)) s: $prefix"
}

main "$@"
