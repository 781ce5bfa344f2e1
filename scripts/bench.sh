#!/usr/bin/env bash
# Runs every benchmark program (build/bin/bench_*) one after the other and writes
# one table of their targets to stdout: effect, depth, figure, target, met or not.
#
#   scripts/bench.sh [BUILD_DIR] [NAME...]      (default: build, every bench_*)
#   RQ_BENCH_ARGS="--benchmark_min_time=0.2" scripts/bench.sh    (passed to each)
#
# NAME is a program's name with or without "bench_" (region, bench_gradation).
# Each program's whole output is kept in BUILD_DIR/bench-logs/NAME.txt; the
# progress goes to stderr.  The machine's load average is printed first and last:
# figures taken on a loaded machine are not evidence either way, so compare runs
# on a quiet machine.
#
# Rows come from the "[target] ..." lines a program prints (bench::Target in
# bench/bench_support.h).  A program that prints none is read generically: a
# summary line with a depth and a figure beside "(target <= N)" / "(>= N)", or a
# ratio under a heading that names the targets in order, gives a row; such rows
# are marked "~" after the verdict, as they are read from free text.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
if [ $# -gt 0 ] && [ -d "$1" ]; then
  build=$1
  shift
fi
bin=$build/bin
logs=$build/bench-logs
mkdir -p "$logs"

programs=()
if [ $# -eq 0 ]; then
  for p in "$bin"/bench_*; do
    [ -x "$p" ] && [ -f "$p" ] && programs+=("$p")
  done
else
  for n in "$@"; do
    n=${n#bench_}
    [ -x "$bin/bench_$n" ] || { echo "no $bin/bench_$n: build with -DRQ_BUILD_BENCH=ON" >&2; exit 1; }
    programs+=("$bin/bench_$n")
  done
fi
[ ${#programs[@]} -gt 0 ] || { echo "no benchmark programs in $bin: build with -DRQ_BUILD_BENCH=ON" >&2; exit 1; }

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "Load average at the start: $(load) ($(nproc) CPUs)"
read -r -a extra <<< "${RQ_BENCH_ARGS:-}"
status=0
for p in "${programs[@]}"; do
  name=$(basename "$p")
  echo "running $name ..." >&2
  start=$(date +%s)
  if ! "$p" --benchmark_color=false "${extra[@]}" > "$logs/$name.txt" 2>&1; then
    echo "$name failed; see $logs/$name.txt" >&2
    status=1
  fi
  echo "  $name: $(( $(date +%s) - start )) s" >&2
done

python3 - "$logs" "${programs[@]}" <<'EOF'
import os, re, sys

logs, programs = sys.argv[1], sys.argv[2:]
NUM = r'([0-9]+(?:\.[0-9]+)?)'
DEPTH = re.compile(r'\b(8|16|32)-bit\b|\bfloat\b')
# A target beside its figure: "(target <= 1.3)", "(>= 1 means ...)", "(target 2x)".
INLINE = re.compile(r'\(\s*(?:target[^()<>=0-9]*)?(<=|>=)\s*' + NUM + r'[^)]*\)'
                    r'|\(\s*target\s+' + NUM + r'x\s*\)')
# Targets named by a heading: "target <= 4", "target ratio <= 1.5".
HEADING = re.compile(r'target[^()<>=;|]*?(<=|>=)\s*' + NUM)
RATIO = re.compile(r'(?:\bratio\b[^0-9=|]*=?\s*|=\s*)' + NUM)
TABLE = re.compile(r'\s[0-9.]+ (?:ns|us|ms|s)\s+[0-9.]+ (?:ns|us|ms|s)\s+[0-9]+')

def depth_of(text):
    m = DEPTH.search(text)
    if not m:
        return None
    return 'float' if m.group(0) in ('float', '32-bit') else m.group(0)

def verdict(value, op, limit):
    ok = value <= limit if op == '<=' else value >= limit
    return 'met' if ok else 'MISSED'

def label_of(text, keep_end=True):
    text = re.sub(r'^\s*(?:(?:8|16|32)-bit|float)\b:?', '', text)  # the row's depth
    text = ' '.join(text.replace('|', ' ').split()).strip(' :=(;,')
    if len(text) <= 56:
        return text
    return '...' + text[-53:] if keep_end else text[:53] + '...'


def targets_in(line):
    """(start, end, op, limit) of each target named on a line."""
    found = []
    for m in INLINE.finditer(line):
        if m.group(1):
            found.append((m.start(), m.end(), m.group(1), float(m.group(2))))
        else:
            found.append((m.start(), m.end(), '<=', float(m.group(3))))
    if not found:
        for m in HEADING.finditer(line):
            found.append((m.start(), m.end(), m.group(1), float(m.group(2))))
    return found

def generic(name, lines):
    """Rows read from a summary in free text (see the comment at the top)."""
    rows, heading, depth, fresh = [], [], None, True
    effect = name[len('bench_'):]
    # The summary is what follows Google Benchmark's table.
    last = max([i for i, l in enumerate(lines) if TABLE.search(l)], default=-1)
    for line in lines[last + 1:]:
        d = depth_of(line)
        targets = targets_in(line)
        if targets and not d:
            # A heading: its targets apply, in order, to the ratios of the depth
            # lines below it; "at 8 bits" limits one to that depth.
            if not fresh:
                heading, fresh = [], True
            start = 0
            for b, e, op, limit in targets:
                only = re.search(r'at (8|16|32) bits', line[b:e])
                heading.append((label_of(line[start:b], False), op, limit,
                                None if not only else ('float' if only.group(1) == '32'
                                                       else only.group(1) + '-bit')))
                start = e
            continue
        if targets:
            start = 0
            for b, e, op, limit in targets:
                before = line[start:b]
                nums = list(re.finditer(NUM, before))
                if nums:
                    n = nums[-1]
                    rows.append((effect, d, label_of(before[:n.start()]), float(n.group(1)),
                                 op, limit))
                start = e
            continue
        if not d:
            continue
        ratios = []
        for part in line.split('|'):
            m = RATIO.search(part)
            if m:
                ratios.append((part, m))
        if not ratios:
            depth = d  # a depth heading such as " 8-bit: copy 1.06 ms"
            continue
        fresh = False
        for (part, m), (label, op, limit, only) in zip(ratios, heading):
            if only is None or only == d:
                rows.append((effect, d, (label + ': ' if label else '') + 'ratio',
                             float(m.group(1)), op, limit))
    return rows

table = []
for p in programs:
    name = os.path.basename(p)
    path = os.path.join(logs, name + '.txt')
    try:
        lines = open(path, errors='replace').read().splitlines()
    except OSError:
        continue
    marked = [l for l in lines if l.startswith('[target] ')]
    if marked:
        for l in marked:
            cells = [c.strip() for c in l[len('[target] '):].split('|')]
            if len(cells) == 5:
                table.append(cells)
        continue
    for effect, d, label, value, op, limit in generic(name, lines):
        table.append([effect, d, '%s %.3g' % (label, value), '%s %g' % (op, limit),
                      verdict(value, op, limit) + ' ~'])
    if not any(r[0] == name[len('bench_'):] for r in table):
        table.append([name[len('bench_'):], '-', 'no target printed', '-', '-'])

head = ['effect', 'depth', 'figure', 'target', 'met']
widths = [max(len(r[i]) for r in table + [head]) for i in range(5)]
fmt = '  '.join('%%-%ds' % w for w in widths)
print()
print(fmt % tuple(head))
print(fmt % tuple('-' * w for w in widths))
for r in table:
    print((fmt % tuple(r)).rstrip())
missed = sum(1 for r in table if r[4].startswith('MISSED'))
print('\n%d targets, %d met, %d missed' % (
    len(table), sum(1 for r in table if r[4].startswith('met')), missed))
EOF
echo "Load average at the end: $(load)"
exit $status
