#!/usr/bin/env bash
# Fuzzes every effect through our host with libFuzzer (Debian's clang): each
# input is one frame (fuzz/fuzz_frame.h) with random size (1x1 and 1xN too),
# extent hint, parameter values inside and outside their ranges, pixels with NaN,
# infinities and 16-bit values above 32768, either path, any depth, and one host
# call failing.  Builds build-fuzz/ (ASan + UBSan + coverage), then runs each
# target for SECONDS (default 300) on a working corpus seeded from fuzz/corpus/.
#
#   scripts/fuzz.sh [SECONDS] [MODULE...]     e.g. scripts/fuzz.sh 3600 RQ_Blur
#
# Working corpora and anything found go to fuzz-out/<module>/ (crash-*, leak-*,
# timeout-* files).  An input that found a fault, once fixed, belongs in
# fuzz/corpus/<module>/: fuzz_corpus_test replays it in every build.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
seconds=${1:-300}
shift || true
jobs=$(rq_jobs)

CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DRQ_SANITIZE=address,undefined,fuzzer-no-link -DRQ_BUILD_FUZZ=ON \
      -DRQ_BUILD_TESTS=OFF -DRQ_BUILD_BENCH=OFF -DRQ_BUILD_RQFX=OFF > /dev/null
cmake --build build-fuzz -j "$jobs"

modules=("$@")
if [ ${#modules[@]} -eq 0 ]; then
  for d in fuzz/corpus/*/; do modules+=("$(basename "$d")"); done
fi
status=0
for m in "${modules[@]}"; do
  out=fuzz-out/$m
  mkdir -p "$out/corpus"
  # Undefined behaviour is a finding too; each input gets at most 10 s.
  if UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
     "build-fuzz/bin/fuzz_$m" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
       -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$out/" \
       "$out/corpus" "fuzz/corpus/$m" > "$out/log.txt" 2>&1; then
    echo "$m: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$out/log.txt" | tail -1)"
  else
    echo "$m: FOUND A FAULT (see $out/log.txt and the files in $out/)"
    tail -n 30 "$out/log.txt"
    status=1
  fi
done
exit $status
