#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs what building, testing and the demo need on Debian 12, and only
# what is missing. npm packages are installed into the build tree by the
# tests and the demo that use them.
set -eu

need=""
for pkg in cmake make g++ qt6-base-dev libssl-dev openjdk-17-jdk-headless; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" \
        || need="$need $pkg"
done
command -v node >/dev/null 2>&1 || need="$need nodejs"
command -v npm >/dev/null 2>&1 || need="$need npm"
command -v valgrind >/dev/null 2>&1 || need="$need valgrind"

if [ -n "$need" ]; then
    echo "Installing:$need"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $need
fi
