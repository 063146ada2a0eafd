#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent, and silent when everything is already there.
set -euo pipefail

packages=(
    build-essential cmake pkg-config git
    qt6-base-dev qt6-webengine-dev libqt6opengl6-dev
    libturbojpeg0-dev libjpeg62-turbo-dev
    libcurl4-openssl-dev nlohmann-json3-dev libpugixml-dev libcpp-httplib-dev libssl-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libimage-exiftool-perl exiv2 libexiv2-dev
    clang libclang-rt-14-dev openssl xauth xvfb
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Leaflet 1.9 comes from the npm registry; it is copied beside the program by the build.
leaflet_dir="$(dirname "$0")/../.deps/leaflet"
if [ ! -f "$leaflet_dir/package/dist/leaflet.js" ]; then
    if ! command -v npm >/dev/null 2>&1; then
        sudo=""
        [ "$(id -u)" -ne 0 ] && sudo="sudo"
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq nodejs npm >/dev/null
    fi
    mkdir -p "$leaflet_dir"
    tarball=$(cd "$leaflet_dir" && npm pack --silent leaflet@1.9 2>/dev/null | tail -1)
    tar -xzf "$leaflet_dir/$tarball" -C "$leaflet_dir"
    rm -f "$leaflet_dir/$tarball"
fi
