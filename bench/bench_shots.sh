#!/usr/bin/env bash
# Throughput of rqfx on a shot: a 120-frame 1920x1080 PNG sequence (cel-style art
# with film grain, panning) through a two-stage chain, and, side by side in the
# same run, the sequence copied by oiiotool and by rqfx with a zero-size Blur
# (read, host, write), both writing PNG at zlib level 2, rqfx's level.  Prints
# frames per second, the ratios and the load average (other work on the machine
# makes the figures noisy; compare the ratios).
#
#   bench/bench_shots.sh [BUILD_DIR] [FRAMES]      (defaults: build, 120)
#
# oiiotool (Debian's openimageio-tools) is used when it is there; without it the
# rqfx figures are printed alone.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
frames=${2:-120}
rqfx=$build/bin/rqfx
[ -x "$rqfx" ] || { echo "no $rqfx: build first" >&2; exit 1; }
work=$(mktemp -d /tmp/bench_shots.XXXXXX)
trap 'rm -rf "$work"' EXIT
level=2  # the PNG zlib level rqfx writes

# The plate: flat colours, black outlines and grain, drawn with the standard library.
python3 - "$work/plate.png" <<'EOF'
import random, struct, sys, zlib
W, H = 1920, 1080
rnd = random.Random(7)
shapes = [(rnd.randrange(W), rnd.randrange(H), rnd.randrange(60, 260),
           (rnd.randrange(256), rnd.randrange(256), rnd.randrange(256))) for _ in range(40)]
# Grain: a fresh offset per channel, about normal with a deviation of 1.2.
offset = [max(-3, min(3, round(rnd.gauss(0, 1.2)))) for _ in range(256)]
rows = []
for y in range(H):
    row = bytearray(b"\xf2\xd9\xb3\xff" * W)
    for cx, cy, r, c in shapes:
        dy = y - cy
        if abs(dy) > r:
            continue
        half = int((r * r - dy * dy) ** 0.5)
        x0, x1 = max(0, cx - half), min(W, cx + half)
        if x1 <= x0:
            continue
        row[4 * x0:4 * x1] = bytes((c[0], c[1], c[2], 255)) * (x1 - x0)
        for x in (x0, x1 - 1, x0 + 1, x1 - 2):  # outline
            if 0 <= x < W:
                row[4 * x:4 * x + 3] = b"\x10\x10\x18"
    noise = rnd.randbytes(4 * W)
    for i in range(4 * W):
        if i % 4 != 3:
            row[i] = max(0, min(255, row[i] + offset[noise[i]]))
    rows.append(b"\x00" + bytes(row))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 1)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
EOF
# The shot: the plate panning by two pixels a frame, wrapping around.
"$rqfx" render scroll "$work/plate.png" -o "$work/in.####.png" --frames "1-$frames" -q \
  --set "shift_x=@1:0,@$frames:$((2 * (frames - 1)))" --set loop=on

now() { date +%s.%N; }
fps() { awk -v n="$frames" -v t="$1" 'BEGIN { printf "%.1f", n / t }'; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
run() {  # NAME COMMAND...: runs the command, prints its figures, sets $last_fps
  local name=$1
  shift
  rm -f "$work"/out.*
  local t0 t1
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  local t
  t=$(seconds "$t0" "$t1")
  last_fps=$(fps "$t")
  printf '  %-44s %7s s  %7s fps\n' "$name" "$t" "$last_fps"
}

echo "rqfx shot benchmark: $frames frames of 1920x1080 PNG (zlib level $level), $(nproc) cores"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
run "rqfx chain noisecut -> smoothing" "$rqfx" render "$work/in.####.png" -o "$work/out.####.png" \
  -q -e noisecut --set radius=1 -e smoothing
chain=$last_fps
run "rqfx chain noisecut -> smoothing, --jobs 1" "$rqfx" render "$work/in.####.png" \
  -o "$work/out.####.png" -q --jobs 1 -e noisecut --set radius=1 -e smoothing
run "rqfx copy (blur size 0)" "$rqfx" render blur "$work/in.####.png" -o "$work/out.####.png" \
  -q --set size=0
copy=$last_fps
run "rqfx copy (blur size 0), --jobs 1" "$rqfx" render blur "$work/in.####.png" \
  -o "$work/out.####.png" -q --jobs 1 --set size=0
copy1=$last_fps
if command -v oiiotool >/dev/null; then
  # oiiotool's '#' is four digits; it renders the frames one after another.  Its
  # own thread pool costs it more than it gains on PNG, so it runs both ways and
  # the faster one is the yardstick.
  run "oiiotool copy" oiiotool "$work/in.#.png" --attrib png:compressionLevel "$level" \
    -o "$work/out.#.png"
  oiio=$last_fps
  run "oiiotool --threads 1 copy" oiiotool --threads 1 "$work/in.#.png" \
    --attrib png:compressionLevel "$level" -o "$work/out.#.png"
  oiio=$(awk -v a="$oiio" -v b="$last_fps" 'BEGIN { print (a > b ? a : b) }')
  echo "rqfx copy / oiiotool copy (the faster):            $(ratio "$copy" "$oiio")x"
  echo "rqfx copy --jobs 1 / oiiotool copy (the faster):   $(ratio "$copy1" "$oiio")x" \
    "(one frame at a time each)"
else
  echo "oiiotool not found (apt-get install openimageio-tools): no comparison"
fi
echo "rqfx chain / rqfx copy:                            $(ratio "$chain" "$copy")x"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
