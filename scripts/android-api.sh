#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Lays out Android's real API as Debian carries it, for checking the
# library's Java classes and manifests on a desktop without an Android SDK:
#   android-23.jar   Android's API 23 classes (libandroid-23-java)
#   current.txt      Android 14's public API list (core/api/current.txt of
#                    the source package android-platform-frameworks-base)
#   framework-res.apk  Android 14's framework resources (android-framework-res)
#   bin/aapt, aapt2  Debian sid's aapt and aapt2, run with their own libraries and C
#                    library, so that it runs on older Debian releases
#   version          what was fetched
# Nothing of the machine's apt set-up changes and nothing is installed.
#
# Usage: scripts/android-api.sh DEST    (DEST is reused once complete)
set -eu

dest=${1:?usage: android-api.sh DEST}
scripts=$(cd "$(dirname "$0")" && pwd)

fail() {
    echo "android-api: $*" >&2
    exit 1
}

if [ -f "$dest/version" ]; then
    echo "Android API already in $dest: $(cat "$dest/version")"
    exit 0
fi
command -v dpkg-deb >/dev/null 2>&1 || fail "dpkg-deb is needed to unpack Debian's packages"
command -v xz >/dev/null 2>&1 || fail "xz is needed to unpack Android's sources (Debian package xz-utils)"

start=$(date +%s)
rm -rf "$dest"
mkdir -p "$dest"
work=$(mktemp -d "$dest/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Every suite that carries them: API 23's classes are in bullseye and sid,
# aapt and the framework resources of Android 14 in sid only.
"$scripts/debian-fetch.sh" sid "$work" --with-depends aapt android-framework-res libandroid-23-java \
    --source android-platform-frameworks-base
size=$(du -sk "$work/debs" "$work/src" | awk '{ s += $1 } END { printf "%.0f", s / 1024 }')

mkdir -p "$work/root"
for deb in "$work"/debs/*.deb; do
    dpkg-deb -x "$deb" "$work/root"
done
jar=$(find "$work/root" -path '*/platforms/android-23/android.jar' | head -n 1)
[ -n "$jar" ] || fail "no platforms/android-23/android.jar in libandroid-23-java"
cp -L "$jar" "$dest/android-23.jar"
res=$(find "$work/root" -name 'framework-res.apk' | head -n 1)
[ -n "$res" ] || fail "no framework-res.apk in android-framework-res"
cp -L "$res" "$dest/framework-res.apk" && rm -f "$res"

tarball=$(find "$work/src" -maxdepth 1 -name 'android-platform-frameworks-base_*.orig.tar.*' | head -n 1)
[ -n "$tarball" ] || fail "no android-platform-frameworks-base source tarball in sid"
tar -xf "$tarball" -C "$work/src" --wildcards '*core/api/current.txt'
current=$(find "$work/src" -path '*/core/api/current.txt' | head -n 1)
[ -n "$current" ] || fail "no core/api/current.txt in $(basename "$tarball")"
cp "$current" "$dest/current.txt"

# aapt with the C library it was built against: the one it finds on the
# machine can be older than what it needs.
mkdir -p "$dest/root"
aapt=$(find "$work/root" -type f -name aapt -perm -u+x | head -n 1)
loader=$(find "$work/root" -name 'ld-linux*.so.*' | head -n 1)
[ -n "$aapt" ] || fail "no aapt program in Debian sid's aapt"
[ -n "$loader" ] || fail "no dynamic loader in Debian sid's libc6"
mv "$work/root" "$dest/root/sid"
root="$dest/root/sid"
aapt=$root${aapt#"$work/root"}
loader=$root${loader#"$work/root"}
libs=$(find "$root" -name '*.so*' -exec dirname {} \; | sort -u | tr '\n' ':')
mkdir -p "$dest/bin"
for tool in aapt aapt2; do
    [ -x "$(dirname "$aapt")/$tool" ] || fail "no $tool program in Debian sid's aapt"
    cat >"$dest/bin/$tool" <<SCRIPT
#!/bin/sh
exec "$loader" --library-path "${libs%:}" "$(dirname "$aapt")/$tool" "\$@"
SCRIPT
    chmod +x "$dest/bin/$tool"
done
"$dest/bin/aapt" version >/dev/null 2>&1 || { "$dest/bin/aapt" version; fail "Debian sid's aapt does not run here"; }

echo "API 23 of libandroid-23-java, $(basename "$tarball"), $("$dest/bin/aapt" version)," \
    "$size MiB fetched in $(($(date +%s) - start)) s" >"$dest/version"
echo "Android API in $dest: $(cat "$dest/version")"
