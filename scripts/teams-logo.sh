#!/bin/sh
# Renders the brand mark as the 48x48 PNG with transparency that Teams cards
# show beside their title; its output is committed and embedded in the program.
# Run it again whenever internal/branding/logos/quorvane.svg changes.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
rsvg-convert --width 48 --height 48 --keep-aspect-ratio --format png \
  --output "$root/internal/notify/teams_logo.png" "$root/internal/branding/logos/quorvane.svg"
