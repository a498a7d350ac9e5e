#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# scripts/debian-mirror.sh against apt set-ups of each kind: the mirror
# comes from the deb822 or the one-line sources, never from the security
# archive or a disabled stanza, and no source at all fails with a message.
set -eu
script=${1:?usage: debian-mirror-test.sh scripts/debian-mirror.sh}
etc=$(mktemp -d)
trap 'rm -rf "$etc"' EXIT
failed=0

expect() {
    name=$1 wanted=$2
    got=$(APT_ETC=$etc "$script" 2>&1) && status=0 || status=$?
    case $wanted in
    fail) [ $status -ne 0 ] && echo "$got" | grep -q "no Debian mirror in the machine's apt sources" ;;
    *) [ $status -eq 0 ] && [ "$got" = "$wanted" ] ;;
    esac || { echo "FAIL $name: wanted $wanted, got ($status) $got"; failed=1; }
}

mkdir -p "$etc/sources.list.d"
expect "no sources" fail

cat >"$etc/sources.list.d/debian.sources" <<'SOURCES'
# comment
Types: deb deb-src
URIs: http://mirror.invalid/debian-security/
Suites: bookworm-security

Types: deb
URIs: http://disabled.invalid/debian
Suites: bookworm
Enabled: no

Types: deb
URIs: http://mirror.invalid/debian/
Suites: bookworm bookworm-updates
Components: main
SOURCES
expect "deb822, security and disabled stanzas first" http://mirror.invalid/debian

rm "$etc/sources.list.d/debian.sources"
printf '%s\n' '# deb http://commented.invalid/debian bookworm main' \
    'deb [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] http://line.invalid/debian bookworm main' \
    >"$etc/sources.list"
expect "one-line with options" http://line.invalid/debian

printf '%s\n' 'deb http://line.invalid/debian-security bookworm-security main' >"$etc/sources.list"
expect "only the security archive" fail

[ $failed -eq 0 ] && echo "OK"
exit $failed
