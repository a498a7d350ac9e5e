#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Lays out the headers that an Android build of one Qt release compiles
# against, from Debian's packages of that release, so that the library's
# Android branch can be checked on a desktop without Qt for Android.
#
# Usage: scripts/qt-android-headers.sh SUITE DEST
#   SUITE  a Debian suite: bookworm (Qt 6.4.2), trixie (Qt 6.8.2), sid
#   DEST   folder to fill; reused when it already holds that suite's tree
#
# The desktop headers of a Qt release (qt6-base-dev, qt6-base-private-dev)
# are those of an Android build, with the configuration of a Linux one,
# except for what Qt installs on Android only: the JNI classes and the
# private Android helpers. Those come from the same release's source
# package. Nothing of the machine's apt set-up changes.
#
# Afterwards DEST holds:
#   include/          Qt's include folder (QtCore/ beneath it)
#   private/          QtCore/<version>: the private headers' root
#   java/             Qt's Android Java sources (org/qtproject/qt/android)
#   templates/        Qt's Gradle template for application packages
#   cmake/            Qt's CMake package files (Qt6/, Qt6Core/, ...), found
#                     in root/ with the files they name (Qt Core's library,
#                     Qt's build tools), as installed under /usr
#   root/             the unpacked packages
#   version           the Qt version
set -eu

suite=${1:?usage: qt-android-headers.sh SUITE DEST}
dest=${2:?usage: qt-android-headers.sh SUITE DEST}

if [ -f "$dest/version" ] && [ -d "$dest/java" ] && [ -d "$dest/root" ] && [ "$(cat "$dest/suite" 2>/dev/null)" = "$suite" ]; then
    echo "Qt $(cat "$dest/version") Android headers ($suite) already in $dest"
    exit 0
fi

fail() {
    echo "qt-android-headers: $*" >&2
    exit 1
}

command -v dpkg-deb >/dev/null 2>&1 || fail "dpkg-deb is needed to unpack Debian's Qt packages"
command -v xz >/dev/null 2>&1 || fail "xz is needed to unpack Qt's sources (Debian package xz-utils)"

started=$(date +%s)
rm -rf "$dest"
mkdir -p "$dest"
work=$(mktemp -d "$dest/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
# The headers and CMake packages, and what those packages need to be found
# by CMake: Qt Core's library and Qt's build tools (never run here).
"$(dirname "$0")/debian-fetch.sh" "$suite" "$work" qt6-base-dev qt6-base-private-dev qt6-base-dev-tools \
    'libqt6core6t64|libqt6core6' --source qt6-base
size=$(du -sk "$work/debs" "$work/src" | awk '{ s += $1 } END { printf "%.0f", s / 1024 }')

for deb in "$work"/debs/*.deb; do
    dpkg-deb -x "$deb" "$work/root"
done
qtcore=$(find "$work/root/usr/include" -type d -path '*/qt6/QtCore' | head -n 1)
[ -n "$qtcore" ] || fail "no QtCore headers in qt6-base-dev of $suite"
mv "$work/root" "$dest/root"
qtcore=$dest/root${qtcore#"$work/root"}
ln -s "$(dirname "${qtcore#"$dest/"}")" "$dest/include"
version=$(sed -n 's/^#define QTCORE_VERSION_STR "\(.*\)"$/\1/p' "$dest/include/QtCore/qtcoreversion.h")
[ -n "$version" ] || fail "no Qt version in qt6-base-dev of $suite"
[ -d "$dest/include/QtCore/$version/QtCore/private" ] || fail "no private QtCore headers of Qt $version"

# What an Android build of Qt installs on top: the JNI classes (camel-case
# names as Qt's build generates them) and the private Android helpers.
tarball=$(find "$work/src" -maxdepth 1 -name '*.orig.tar.xz' | head -n 1)
[ -n "$tarball" ] || fail "no qt6-base source tarball for $suite"
tar -xJf "$tarball" -C "$work/src" --wildcards \
    '*/src/corelib/kernel/qjni*.h' '*/src/corelib/platform/android/*.h' \
    '*/src/android/jar/src/*' '*/src/android/java/src/*' '*/src/android/templates/build.gradle'
sourcetree=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'qtbase-*' | head -n 1)
[ -n "$sourcetree" ] || fail "qt6-base sources of $suite did not unpack"
for header in "$sourcetree"/src/corelib/kernel/qjni*.h "$sourcetree"/src/corelib/platform/android/*.h; do
    case $header in
    *_p.h) cp "$header" "$dest/include/QtCore/$version/QtCore/private/" ;;
    *) cp "$header" "$dest/include/QtCore/" ;;
    esac
done
for class in QJniObject QJniEnvironment QJniArray QJniTypes; do
    lower=$(echo "$class" | tr 'A-Z' 'a-z')
    [ -f "$dest/include/QtCore/$lower.h" ] && echo "#include \"$lower.h\"" >"$dest/include/QtCore/$class"
done
[ -f "$dest/include/QtCore/QJniObject" ] || fail "no qjniobject.h in the qt6-base sources of $suite"
ln -s "include/QtCore/$version" "$dest/private"

# Qt's Java classes as its Android build compiles them (the QtNative and
# QtService that applications extend or call), and the Gradle template that
# builds an application's package.
mkdir -p "$dest/java" "$dest/templates"
for tree in "$sourcetree/src/android/jar/src" "$sourcetree/src/android/java/src"; do
    [ -d "$tree" ] && cp -R "$tree/." "$dest/java/"
done
[ -n "$(find "$dest/java" -name QtNative.java)" ] || fail "no QtNative.java in the qt6-base sources of $suite"
cp "$sourcetree/src/android/templates/build.gradle" "$dest/templates/"

# Qt's CMake packages: the files an Android build of Qt installs as well,
# less the Android toolchain's settings.
cmake=$(find "$dest/root/usr/lib" -maxdepth 3 -type d -name cmake | head -n 1)
[ -n "$cmake" ] && [ -f "$cmake/Qt6/Qt6Config.cmake" ] || fail "no Qt6 CMake package in qt6-base-dev of $suite"
ln -s "${cmake#"$dest/"}" "$dest/cmake"
# Qt's tool packages insist that every tool they name exists; some come
# from packages fetched here only for that (never run here). Each one still
# missing gets a stand-in that says so if it is ever run.
for targets in "$dest"/cmake/Qt6*Tools/Qt6*ToolsTargets-*.cmake; do
    sed -n 's|.*IMPORTED_LOCATION_[A-Z]* "${_IMPORT_PREFIX}/\([^"]*\)".*|\1|p' "$targets"
done | while read -r tool; do
    [ -e "$dest/root/usr/$tool" ] && continue
    mkdir -p "$(dirname "$dest/root/usr/$tool")"
    printf '#!/bin/sh\necho "%s: not run in the Android-branch check" >&2\nexit 1\n' "$tool" \
        >"$dest/root/usr/$tool"
    chmod +x "$dest/root/usr/$tool"
done
# Likewise the desktop's platform folder that Qt Core's targets name (an
# Android build of Qt names its own).
for spec in $(grep -ho '${_IMPORT_PREFIX}/[^;">]*mkspecs/[^;">]*' "$dest"/cmake/Qt6/Qt6Targets.cmake \
        | sed 's|^${_IMPORT_PREFIX}/||' | sort -u); do
    mkdir -p "$dest/root/usr/$spec"
done

echo "$version" >"$dest/version"
echo "$suite" >"$dest/suite"
echo "Qt $version Android headers, Java and CMake packages ($suite) in $dest:" \
    "$size MiB fetched and unpacked in $(($(date +%s) - started)) s"
