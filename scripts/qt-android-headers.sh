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
#   version           the Qt version
set -eu

suite=${1:?usage: qt-android-headers.sh SUITE DEST}
dest=${2:?usage: qt-android-headers.sh SUITE DEST}

if [ -f "$dest/version" ] && [ -f "$dest/suite" ] && [ "$(cat "$dest/suite")" = "$suite" ]; then
    echo "Qt $(cat "$dest/version") Android headers ($suite) already in $dest"
    exit 0
fi

fail() {
    echo "qt-android-headers: $*" >&2
    exit 1
}

command -v apt-get >/dev/null 2>&1 || fail "apt-get is needed to fetch Debian's Qt packages"
command -v dpkg-deb >/dev/null 2>&1 || fail "dpkg-deb is needed to unpack Debian's Qt packages"
command -v xz >/dev/null 2>&1 || fail "xz is needed to unpack Qt's sources (Debian package xz-utils)"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || fail "$keyring is missing (Debian package debian-archive-keyring)"

# The machine's own Debian mirror where it names one, else Debian's.
mirror=""
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    mirror=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources)
fi
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
    mirror=$(awk '/^deb / { for (i = 2; i <= NF; ++i) if ($i ~ /^(https?|file):/) { print $i; exit } }' \
        /etc/apt/sources.list)
fi
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian

rm -rf "$dest"
mkdir -p "$dest"
work=$(mktemp -d "$dest/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/debs" "$work/src" \
    "$work/preferences.d"
# An empty package status: apt would otherwise want the version the machine
# has installed, which another suite does not carry.
: >"$work/status"
cat >"$work/sources.list" <<EOF
deb [signed-by=$keyring] $mirror $suite main
deb-src [signed-by=$keyring] $mirror $suite main
EOF
apt() {
    apt-get -q -o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=-" \
        -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" \
        -o "Dir::State::status=$work/status" \
        -o "Dir::Etc::Preferences=$work/preferences" -o "Dir::Etc::PreferencesParts=$work/preferences.d" \
        -o "APT::Sandbox::User=$(id -un)" "$@"
}

echo "Fetching Qt's packages of Debian $suite from $mirror"
apt update >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get update for $suite failed"; }
(cd "$work/debs" && apt download qt6-base-dev qt6-base-private-dev) >>"$work/apt.log" 2>&1 \
    || { cat "$work/apt.log" >&2; fail "could not download qt6-base-dev of $suite"; }
(cd "$work/src" && apt source --download-only qt6-base) >>"$work/apt.log" 2>&1 \
    || { cat "$work/apt.log" >&2; fail "could not download the qt6-base sources of $suite"; }

for deb in "$work"/debs/*.deb; do
    dpkg-deb -x "$deb" "$work/root"
done
qtcore=$(find "$work/root/usr/include" -type d -path '*/qt6/QtCore' | head -n 1)
[ -n "$qtcore" ] || fail "no QtCore headers in qt6-base-dev of $suite"
mv "$(dirname "$qtcore")" "$dest/include"
version=$(sed -n 's/^#define QTCORE_VERSION_STR "\(.*\)"$/\1/p' "$dest/include/QtCore/qtcoreversion.h")
[ -n "$version" ] || fail "no Qt version in qt6-base-dev of $suite"
[ -d "$dest/include/QtCore/$version/QtCore/private" ] || fail "no private QtCore headers of Qt $version"

# What an Android build of Qt installs on top: the JNI classes (camel-case
# names as Qt's build generates them) and the private Android helpers.
tarball=$(find "$work/src" -maxdepth 1 -name '*.orig.tar.xz' | head -n 1)
[ -n "$tarball" ] || fail "no qt6-base source tarball for $suite"
tar -xJf "$tarball" -C "$work/src" --wildcards \
    '*/src/corelib/kernel/qjni*.h' '*/src/corelib/platform/android/*.h'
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

echo "$version" >"$dest/version"
echo "$suite" >"$dest/suite"
echo "Qt $version Android headers ($suite) in $dest"
