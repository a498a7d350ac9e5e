#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Prints the Debian archive mirror that the machine's apt sources name, for
# the scripts that fetch Debian packages into a private apt set-up. Reads
# the deb822 files (/etc/apt/sources.list.d/*.sources) and the one-line
# lists (/etc/apt/sources.list, /etc/apt/sources.list.d/*.list); the
# security archive is skipped: it carries no full suite. Fails, saying so,
# when no source names one: there is no built-in mirror.
#
# Usage: scripts/debian-mirror.sh      (APT_ETC overrides /etc/apt, for tests)
set -eu

etc=${APT_ETC:-/etc/apt}

mirror=$(
    {
        for file in "$etc"/sources.list.d/*.sources; do
            [ -f "$file" ] || continue
            # One stanza per paragraph; take the URIs of stanzas of type deb
            # or deb-src that are not disabled.
            awk '
                function flush() {
                    if (uris != "" && types ~ /(^|[ \t])deb(-src)?([ \t]|$)/ && enabled !~ /^[ \t]*no/)
                        print uris
                    uris = ""; types = ""; enabled = ""
                }
                /^[ \t]*#/ { next }
                /^[ \t]*$/ { flush(); next }
                tolower($1) == "types:" { sub(/^[^:]*:/, ""); types = $0; next }
                tolower($1) == "uris:" { sub(/^[^:]*:/, ""); uris = $0; next }
                tolower($1) == "enabled:" { sub(/^[^:]*:/, ""); enabled = $0; next }
                END { flush() }
            ' "$file"
        done
        for file in "$etc"/sources.list "$etc"/sources.list.d/*.list; do
            [ -f "$file" ] || continue
            # deb [options] URI suite components
            awk '
                $1 == "deb" || $1 == "deb-src" {
                    for (i = 2; i <= NF; ++i) {
                        if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) ++i; continue }
                        print $i; break
                    }
                }
            ' "$file"
        done
    } | tr ' \t' '\n\n' | grep -E '^(https?|file|ftp)://' | grep -v -- '-security/*$' | head -n 1
) || true

if [ -z "$mirror" ]; then
    echo "debian-mirror: no Debian mirror in the machine's apt sources ($etc/sources.list," \
        "$etc/sources.list.d/*.sources, *.list); add one, as a Debian installation has" >&2
    exit 1
fi
echo "${mirror%/}"
