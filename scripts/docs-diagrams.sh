#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Renders the pictures in docs/diagrams from their Graphviz sources. The SVGs
# are committed, so building and testing need no Graphviz; run this after
# changing a .dot file (Debian: apt-get install graphviz).
set -eu
cd "$(dirname "$0")/../docs/diagrams"
if ! command -v dot >/dev/null 2>&1; then
    echo "docs-diagrams: Graphviz's dot is missing (Debian: apt-get install graphviz)" >&2
    exit 1
fi
for source in *.dot; do
    dot -Tsvg "$source" -o "${source%.dot}.svg"
    echo "docs/diagrams/${source%.dot}.svg"
done
