#!/usr/bin/env bash
# The main job: sets up and builds the plug-ins and rqfx (no tests), then renders
# the shipped samples: the line art through Smoothing (the jagged outlines and
# colour edges come out anti-aliased) and through Blur, and the cel sample through
# Blur at 16 bits and in float.  Everything is written to out/.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh tools
rqfx=./build/bin/rqfx
mkdir -p out
$rqfx list
$rqfx render smoothing samples/lineart.png -o out/lineart_smooth.png
$rqfx render smoothing samples/lineart.png -o out/lineart_smooth16.png --depth 16 \
  --set "Alpha-AnthiAlias/Power=40" --set "Color-AnthiAlias/Power=40"
$rqfx render blur samples/lineart.png -o out/lineart_blur.png --set "ブラーサイズ=4"
$rqfx render blur samples/cel.png -o out/cel_blur16.png --depth 16 --set 1=6 --set 2=1
$rqfx render blur samples/cel.png -o out/cel_blur32.exr --depth 32 --set 1=6.5
echo
echo "Wrote, from samples/lineart.png and samples/cel.png:"
echo "  out/lineart_smooth.png    Smoothing, defaults (8 bits)"
echo "  out/lineart_smooth16.png  Smoothing, longer ramps (16 bits)"
echo "  out/lineart_blur.png      Blur, size 4"
echo "  out/cel_blur16.png        Blur, size 6, low quality (16 bits)"
echo "  out/cel_blur32.exr        Blur, size 6.5 (float)"
