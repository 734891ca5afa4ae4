#!/usr/bin/env bash
# Installs the Debian packages the project builds, runs and tests with.
# Only missing packages are fetched, so a repeat run costs a few seconds.
set -euo pipefail

# One package a line, so that branches adding packages merge cleanly.
PACKAGES=(
  build-essential
  ccache
  clang
  clang-format
  cmake
  coreutils
  curl
  dbus
  ffmpeg
  fio
  fuse
  g++
  gnome-keyring
  gzip
  imagemagick
  inotify-tools
  iproute2
  libayatana-appindicator3-dev
  libbenchmark-dev
  libclang-rt-14-dev
  libcurl4-openssl-dev
  libevent-dev
  libexpat1-dev
  libfuse-dev
  libglib2.0-dev
  libgmock-dev
  libgs-common
  libgtest-dev
  libgtk-3-dev
  libicu-dev
  libimage-exiftool-perl
  libjpeg-turbo-progs
  libjpeg62-turbo-dev
  liblcms2-dev
  libpng-dev
  libsecret-1-dev
  libsecret-tools
  libspdlog-dev
  libsqlite3-dev
  libssl-dev
  libvips-tools
  libwebkit2gtk-4.1-dev
  libxml2-utils
  lld
  nginx
  ninja-build
  nlohmann-json3-dev
  openssl
  pkg-config
  python3
  python3-mutagen
  rapidjson-dev
  rclone
  rsync
  sqlite3
  tzdata
  wrk
  xclip
  xdg-user-dirs
  xdg-utils
  xdotool
  xvfb
  zlib1g-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
