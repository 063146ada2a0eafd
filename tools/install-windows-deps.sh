#!/usr/bin/env bash
# Installs what the Windows build of the libraries and their tests needs: the
# MinGW-w64 cross compiler, Wine to run the tests, and the libraries built for
# Windows from Debian's own source packages into .deps/mingw. Idempotent: a
# library already built there is not built again, and nothing is printed when
# everything is in place. `make test-windows` calls it; the plain Linux build
# never does.
set -euo pipefail
# shellcheck source=tools/apt-install.sh
. "$(dirname "$0")/apt-install.sh"

root="$(cd "$(dirname "$0")/.." && pwd)"
prefix="$root/.deps/mingw"
work="$root/.deps/mingw-build"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
jobs="${JOBS:-$(nproc)}"

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
apt() { DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 "$@"; }

packages=(g++-mingw-w64-x86-64-posix wine64 dpkg-dev cmake googletest nlohmann-json3-dev)
apt_install_missing "${packages[@]}"

# Source packages need a deb-src line for the suite the machine runs.
sources_ready=0
ensure_sources() {
    [ "$sources_ready" -eq 1 ] && return
    if ! apt-cache showsrc pugixml 2>/dev/null | grep -q '^Package:'; then
        # shellcheck disable=SC1091
        suite="$(. /etc/os-release && echo "$VERSION_CODENAME")"
        echo "Adding the deb-src lines for $suite" >&2
        $sudo tee /etc/apt/sources.list.d/vellimap-deb-src.sources >/dev/null <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
        apt update -qq >&2
    fi
    sources_ready=1
}

# Unpacks Debian's source package $1 (its patches applied) into $work/$1 and
# prints the folder.
fetch_source() {
    ensure_sources
    rm -rf "${work:?}/$1"
    mkdir -p "$work/$1"
    (cd "$work/$1" && apt-get source -qq "$1" >/dev/null 2>&1)
    find "$work/$1" -mindepth 1 -maxdepth 1 -type d | head -1
}

# Configures, builds and installs one CMake project for Windows into $prefix.
cmake_install() {
    local src="$1" build="$2"
    shift 2
    cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
    cmake --build "$build" -j "$jobs" >/dev/null
    cmake --install "$build" >/dev/null
}

# Builds a library once; the stamp records that it is complete.
build_once() {
    local name="$1"
    shift
    [ -f "$prefix/.built-$name" ] && return
    echo "Building $name for Windows"
    "$@"
    touch "$prefix/.built-$name"
}

build_libjpeg_turbo() {
    local src
    src="$(fetch_source libjpeg-turbo)"
    # Without SIMD: the test build need not bring NASM along. Its own install
    # rules want the library folder as a full path.
    cmake_install "$src" "$work/libjpeg-turbo-build" -DCMAKE_INSTALL_LIBDIR="$prefix/lib" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF \
        -DWITH_TURBOJPEG=ON -DWITH_JAVA=OFF
}

build_pugixml() {
    local src
    src="$(fetch_source pugixml)"
    cmake_install "$src" "$work/pugixml-build" -DPUGIXML_BUILD_TESTS=OFF
}

# libcurl with Windows' own TLS (Schannel), so that no OpenSSL is needed.
build_curl() {
    local src
    src="$(fetch_source curl)"
    cmake_install "$src" "$work/curl-build" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=OFF \
        -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF \
        -DCURL_ZSTD=OFF -DENABLE_MANUAL=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON \
        -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF
    # A static libcurl must be told so, or its functions are declared as imports from a DLL.
    sed -i 's|^Cflags: .*|& -DCURL_STATICLIB|' "$prefix/lib/pkgconfig/libcurl.pc"
}

build_googletest() {
    cmake_install /usr/src/googletest "$work/googletest-build" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

# Header-only: the headers and their CMake package, which finds them relative to itself.
install_nlohmann_json() {
    mkdir -p "$prefix/include" "$prefix/share/cmake"
    cp -r /usr/include/nlohmann "$prefix/include/"
    cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
}

# The tests' stand-in web server: Debian's package splits it into a header and a
# shared library, so the source package's single header is taken instead.
install_httplib() {
    local src
    src="$(fetch_source cpp-httplib)"
    mkdir -p "$prefix/include"
    cp "$src/httplib.h" "$prefix/include/"
}

mkdir -p "$prefix"
build_once libjpeg-turbo build_libjpeg_turbo
build_once pugixml build_pugixml
build_once curl build_curl
build_once googletest build_googletest
build_once nlohmann-json install_nlohmann_json
build_once cpp-httplib install_httplib
rm -rf "$work"
