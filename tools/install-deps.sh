#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent, and silent when everything is already there.
set -euo pipefail
# shellcheck source=tools/apt-install.sh
. "$(dirname "$0")/apt-install.sh"

packages=(
    build-essential cmake pkg-config git
    qt6-base-dev qt6-webengine-dev libqt6opengl6-dev
    libturbojpeg0-dev libjpeg62-turbo-dev
    libcurl4-openssl-dev nlohmann-json3-dev libpugixml-dev libcpp-httplib-dev libssl-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libimage-exiftool-perl exiv2 libexiv2-dev
    clang libclang-rt-14-dev openssl xauth xvfb
    strace locales
)

apt_install_missing "${packages[@]}"

# A locale with a decimal comma, generated, so that the tests see the user's
# number format come from the C library as on a German desktop.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    if grep -q '^# *de_DE\.UTF-8 UTF-8' /etc/locale.gen; then
        $sudo sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    elif ! grep -q '^de_DE\.UTF-8 UTF-8' /etc/locale.gen; then
        echo 'de_DE.UTF-8 UTF-8' | $sudo tee -a /etc/locale.gen >/dev/null
    fi
    $sudo locale-gen >/dev/null
fi

# Leaflet 1.9 comes from the npm registry; it is copied beside the program by the build.
leaflet_dir="$(dirname "$0")/../.deps/leaflet"
if [ ! -f "$leaflet_dir/package/dist/leaflet.js" ]; then
    command -v npm >/dev/null 2>&1 || apt_install_missing nodejs npm
    mkdir -p "$leaflet_dir"
    tarball=$(cd "$leaflet_dir" && npm pack --silent leaflet@1.9 2>/dev/null | tail -1)
    tar -xzf "$leaflet_dir/$tarball" -C "$leaflet_dir"
    rm -f "$leaflet_dir/$tarball"
fi
