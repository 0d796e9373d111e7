#!/usr/bin/env bash
# Draws the two cloud-folder icons (128x128, RGBA) with ImageMagick. The PNGs are committed, so a
# build never needs ImageMagick; run this only to change the pictures.
set -euo pipefail
out="$(cd "$(dirname "$0")/.." && pwd)/kestrun-core/data"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One cloud outline: two round puffs over a rounded base.
cloud=(-draw 'circle 46,66 46,40' -draw 'circle 80,56 80,22' -draw 'roundrectangle 14,60 114,102 21,21')

convert -size 128x128 xc:none -fill white "${cloud[@]}" "$work/mask.png"

# Google Drive: the cloud in three bands of the provider's green, yellow and blue.
convert -size 128x44 xc:'#0F9D58' -size 128x40 xc:'#F4B400' -size 128x44 xc:'#4285F4' -append \
    "$work/mask.png" -alpha off -compose CopyOpacity -composite \
    -strip -define png:color-type=6 -define png:bit-depth=8 "PNG32:$out/google-drive.png"

# OneDrive: the cloud in the provider's two blues, the lighter one as a highlight on top.
convert -size 128x128 xc:none -fill '#0364B8' "${cloud[@]}" \
    -fill '#28A8EA' -draw 'circle 80,56 80,30' \
    -strip -define png:color-type=6 -define png:bit-depth=8 "PNG32:$out/onedrive.png"
