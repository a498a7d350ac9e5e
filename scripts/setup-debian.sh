#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs what building, testing and the demo need on Debian 12 (bookworm)
# and Debian 13 (trixie), and only what is missing. Each release brings its
# own versions (README, "Two commands"); the package names below exist in
# both. npm packages are installed into the build tree by the tests and the
# demo that use them.
set -eu

need=""
# The QML module builds with qt6-declarative-dev; its tests run in Qt Quick
# Test, which needs the QML modules QtTest, QtQuick, QtQuick.Window and
# QtQml with what QtQml imports (QtQml.Models, QtQml.WorkerScript).
for pkg in cmake make g++ qt6-base-dev libssl-dev \
        qt6-declarative-dev qml6-module-qttest qml6-module-qtquick \
        qml6-module-qtquick-window qml6-module-qtqml qml6-module-qtqml-models \
        qml6-module-qtqml-workerscript; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" \
        || need="$need $pkg"
done
# A JDK with jni.h and libjvm: the release's default (17 on Debian 12, 21 on
# Debian 13), unless one is on PATH already.
javac=$(command -v javac 2>/dev/null || true)
if [ -z "$javac" ] || [ ! -f "$(dirname "$(readlink -f "$javac")")/../include/jni.h" ]; then
    need="$need default-jdk-headless"
fi
command -v node >/dev/null 2>&1 || need="$need nodejs"
command -v npm >/dev/null 2>&1 || need="$need npm"
command -v valgrind >/dev/null 2>&1 || need="$need valgrind"
# The Android branch is compiled with Clang, as the NDK does, against Qt's
# Android headers, which scripts/qt-android-headers.sh unpacks with xz.
command -v clang++ >/dev/null 2>&1 || need="$need clang"
command -v xz >/dev/null 2>&1 || need="$need xz-utils"

if [ -n "$need" ]; then
    echo "Installing:$need"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $need
fi
