#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Downloads Debian packages of one suite into a folder, through an apt
# set-up of its own: nothing of the machine's apt configuration or package
# state changes, and nothing is installed. The mirror is the one the
# machine's apt sources name (scripts/debian-mirror.sh).
#
# Usage: scripts/debian-fetch.sh SUITE DEST [--with-depends] [PACKAGE[|OTHER]]... [--source PACKAGE]...
#   binary packages go to DEST/debs, source packages to DEST/src
#   (downloaded only: the caller unpacks what it needs). With
#   --with-depends, every package that the binary ones need is fetched too,
#   down to the C library, so that a program can run from its own folder
#   on a machine of another Debian release.
set -eu

fail() {
    echo "debian-fetch: $*" >&2
    exit 1
}

suite=${1:?usage: debian-fetch.sh SUITE DEST [PACKAGE]... [--source PACKAGE]...}
dest=${2:?usage: debian-fetch.sh SUITE DEST [PACKAGE]... [--source PACKAGE]...}
shift 2

command -v apt-get >/dev/null 2>&1 || fail "apt-get is needed to fetch Debian packages"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || fail "$keyring is missing (Debian package debian-archive-keyring)"
mirror=$("$(dirname "$0")/debian-mirror.sh") || exit 1

binaries=""
sources=""
depends=""
while [ $# -gt 0 ]; do
    case $1 in
    --with-depends) depends=1; shift ;;
    --source) sources="$sources ${2:?--source needs a package}"; shift 2 ;;
    *) binaries="$binaries $1"; shift ;;
    esac
done

mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
state="$dest/.apt"
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/preferences.d" \
    "$dest/debs" "$dest/src"
# An empty package status: apt would otherwise want the version the machine
# has installed, which another suite does not carry.
: >"$state/status"
cat >"$state/sources.list" <<LIST
deb [signed-by=$keyring] $mirror $suite main
deb-src [signed-by=$keyring] $mirror $suite main
LIST
# Check-Valid-Until off: a mirror may serve a frozen copy of the archive,
# and sid's Release file carries a Valid-Until that such a copy outlives (a
# stable release's has none). The Release file's signature is still checked
# against the keyring above.
apt() {
    apt-get -q -o "Acquire::Check-Valid-Until=false" \
        -o "Dir::Etc::SourceList=$state/sources.list" -o "Dir::Etc::SourceParts=-" \
        -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache" \
        -o "Dir::State::status=$state/status" \
        -o "Dir::Etc::Preferences=$state/preferences" -o "Dir::Etc::PreferencesParts=$state/preferences.d" \
        -o "APT::Sandbox::User=$(id -un)" "$@"
}

log="$state/apt.log"
echo "Fetching from Debian $suite ($mirror):$binaries${sources:+ (sources:$sources)}"
apt update >"$log" 2>&1 || { cat "$log" >&2; fail "apt-get update for $suite failed"; }
# PACKAGE|OTHER: the first name the suite has (libraries renamed between
# releases).
chosen=""
for package in $binaries; do
    case $package in
    *"|"*)
        pick=""
        for name in $(echo "$package" | tr '|' ' '); do
            if apt-cache -o "Dir::Etc::SourceList=$state/sources.list" -o "Dir::Etc::SourceParts=-" \
                -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache" \
                -o "Dir::State::status=$state/status" show "$name" >/dev/null 2>&1; then
                pick=$name
                break
            fi
        done
        [ -n "$pick" ] || fail "none of $package is in $suite"
        chosen="$chosen $pick"
        ;;
    *) chosen="$chosen $package" ;;
    esac
done
binaries=$chosen
if [ -n "$binaries" ] && [ -n "$depends" ]; then
    # What installing them would take on an empty system.
    # shellcheck disable=SC2086
    binaries=$(apt -s --no-install-recommends install $binaries 2>>"$log" | awk '$1 == "Inst" { print $2 }') \
        || { cat "$log" >&2; fail "could not resolve the packages that$binaries need in $suite"; }
    binaries=$(echo $binaries)
    [ -n "$binaries" ] || { cat "$log" >&2; fail "could not resolve the packages that need in $suite"; }
fi
if [ -n "$binaries" ]; then
    # shellcheck disable=SC2086
    (cd "$dest/debs" && apt download $binaries) >>"$log" 2>&1 \
        || { cat "$log" >&2; fail "could not download$binaries from $suite"; }
fi
for package in $sources; do
    # A source package's .dsc can be gone from the pool while its upstream
    # tarball is still served: the tarball is what the callers unpack.
    (cd "$dest/src" && apt source --download-only "$package") >>"$log" 2>&1 \
        || ls "$dest/src/${package%%=*}"_*.orig.tar.* >/dev/null 2>&1 \
        || { cat "$log" >&2; fail "could not download the sources of $package from $suite"; }
done
rm -rf "$state"
