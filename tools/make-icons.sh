#!/usr/bin/env bash
# Remakes the PNG sizes of the program's icon from app/icons/velmora.svg (needs rsvg-convert,
# from librsvg2-bin). The PNGs are committed, so that a build needs no SVG renderer.
set -euo pipefail
icons="$(cd "$(dirname "${BASH_SOURCE[0]}")/../app/icons" && pwd)"
for size in 16 22 24 32 48 64 128 256; do
  mkdir -p "$icons/hicolor/${size}x${size}"
  rsvg-convert -w "$size" -h "$size" "$icons/velmora.svg" -o "$icons/hicolor/${size}x${size}/velmora.png"
done
