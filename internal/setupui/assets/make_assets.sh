#!/bin/bash
# Makes the installer window's pictures from the project's own marks:
#   icon.png      480 x 504, the product icon inside transparent margins
#   wordmark.png  1756 x 380, the product's name
#   dorvik.png    267 x 81, the maker's mark on white
# Needs rsvg-convert (Debian package librsvg2-bin). Run from anywhere.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/../../.."
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# The logo's tile fills 440 x 440 of the 480 x 504 picture, centred, so the
# margins stay transparent.
logo_body="$(sed -e '1d' "$root/internal/web/static/logo.svg" | sed -e '$d')"
cat >"$tmp/icon.svg" <<SVG
<svg xmlns="http://www.w3.org/2000/svg" width="480" height="504" viewBox="0 0 480 504">
<svg x="20" y="32" width="440" height="440" viewBox="0 0 64 64">
$logo_body
</svg>
</svg>
SVG
rsvg-convert -w 480 -h 504 "$tmp/icon.svg" -o "$here/icon.png"

rsvg-convert -w 1756 -h 380 "$root/internal/web/static/wordmark.svg" -o "$here/wordmark.png"

rsvg-convert -w 267 -h 81 "$here/dorvik.svg" -o "$here/dorvik.png"
