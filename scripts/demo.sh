#!/usr/bin/env bash
# Sets everything up and runs the main job: the shipped cel-style sample through
# Blur at each depth, written to out/.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
mkdir -p out
./build/bin/rqfx list
./build/bin/rqfx render blur samples/cel.png -o out/cel_blur.png --set "ブラーサイズ=6"
./build/bin/rqfx render blur samples/cel.png -o out/cel_blur16.png --depth 16 --set 1=6 --set 2=1
./build/bin/rqfx render blur samples/cel.png -o out/cel_blur32.exr --depth 32 --set 1=6.5
echo "Wrote out/cel_blur.png, out/cel_blur16.png and out/cel_blur32.exr"
