#!/usr/bin/env bash
# rqfx farm slurm on a real Slurm cluster: a private single-node cluster on this
# machine (its own munge key and socket, slurmctld and slurmd on free loopback
# ports, every file in a temporary folder), a 40-frame shot rendered as a job
# array of 4 tasks through a two-stage chain, one task requeued mid-chunk, and
# every frame compared bit for bit with a local render; then a few outputs deleted, one array task cancelled while it renders,
# and the rest re-submitted with --missing-only.  Everything it starts is stopped
# by its process id at the end, also when a step fails.
#
#   tests/farm/slurm_test.sh BUILD_DIR SOURCE_DIR
# Exit 0 passed, 1 failed, 77 skipped (not root: slurmd must start jobs as root; or
# a root without host-name resolution or cgroups, where the daemons cannot run).
# The client commands polled are bounded each, so every wait keeps its bound.
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
rqfx=$build/bin/rqfx

if [ "$(id -u)" != 0 ]; then
  echo "SKIPPED: a private Slurm cluster needs root (slurmd runs every job as its user); run as root"
  exit 77
fi
for c in munged slurmctld slurmd sbatch squeue scancel sinfo scontrol; do
  command -v "$c" > /dev/null ||
    { echo "FAILED: $c is missing; scripts/setup.sh all installs slurmctld slurmd slurm-client munge"; exit 1; }
done

# Slurm's daemons find each other by the host name and slurmd will not start
# without a cgroup file system, whatever its plug-ins: a machine has both, a bare
# chroot or container may have neither.
host=$(hostname -s)
getent hosts "$host" > /dev/null || {
  echo "SKIPPED: the host name '$host' does not resolve here (no /etc/hosts entry, no DNS);"
  echo "Slurm's daemons need it"
  exit 77
}
[ -n "$(ls -A /sys/fs/cgroup 2> /dev/null)" ] || {
  echo "SKIPPED: no cgroup file system at /sys/fs/cgroup (a chroot?); slurmd needs one"
  exit 77
}

tmp=$(mktemp -d /tmp/rqfx-slurm.XXXXXX)
chmod 755 "$tmp"
pids=()
export SLURM_CONF=$tmp/slurm.conf

tails() {
  for f in "$tmp"/log/*.log "$tmp"/work/logs/*.log; do
    [ -f "$f" ] || continue
    echo "--- tail of $f"
    tail -n 15 "$f"
  done
}
fail() {
  echo "FAILED: $*"
  tails
  exit 1
}
cleanup() {
  local status=$?
  set +e
  # Jobs first, while the daemons can still end them; then the daemons, newest first.
  if [ -f "$tmp/slurm.conf" ] && [ ${#pids[@]} -ge 2 ]; then
    timeout 5 scancel --quiet --user=root 2> /dev/null
    for _ in $(seq 50); do
      [ -z "$(timeout 5 squeue -h -o %i 2> /dev/null)" ] && break
      sleep 0.1
    done
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2> /dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2> /dev/null || break; sleep 0.1; done
    kill -9 "$p" 2> /dev/null
    wait "$p" 2> /dev/null
  done
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# A TCP port nothing listens on (from the kernel's tables, no tools needed).
used_ports() {
  local f sl addr rest state
  for f in /proc/net/tcp /proc/net/tcp6; do
    [ -r "$f" ] || continue
    while read -r sl addr rest state _; do
      [ "$state" = 0A ] && echo $((16#${addr##*:}))
    done < <(tail -n +2 "$f")
  done
}
free_port() {
  local used p
  used=" $(used_ports | tr '\n' ' ') "
  while :; do
    p=$((20000 + RANDOM % 40000))
    case "$used" in *" $p "*) ;; *) [ "$p" != "${1:-}" ] && { echo "$p"; return; } ;; esac
  done
}

mkdir -p "$tmp"/munge "$tmp"/state "$tmp"/spool "$tmp"/log "$tmp"/work
chmod 700 "$tmp/munge"
head -c 1024 /dev/urandom > "$tmp/munge/munge.key"
chmod 400 "$tmp/munge/munge.key"
munged --foreground --force --key-file="$tmp/munge/munge.key" --socket="$tmp/munge/socket" \
  --pid-file="$tmp/munge/munged.pid" --seed-file="$tmp/munge/seed" \
  --log-file="$tmp/log/munged.log" > /dev/null 2>&1 &
pids+=($!)

ctld_port=$(free_port)
slurmd_port=$(free_port "$ctld_port")
: > "$tmp/plugstack.conf"
cat > "$tmp/slurm.conf" << EOF
ClusterName=rqfxtest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$tmp/munge/socket
# Both daemons listen on loopback only.
CommunicationParameters=NoInAddrAny,NoCtldInAddrAny
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/log/slurmctld.log
SlurmdLogFile=$tmp/log/slurmd.log
PlugStackConfig=$tmp/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
SwitchType=switch/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
ReturnToService=2
# The node is what this file says, whatever the machine has (4 tasks at once even
# on 2 cores), rather than drained for having fewer CPUs than configured.
SlurmdParameters=config_overrides
KillWait=5
MinJobAge=600
NodeName=rqnode NodeHostname=$host NodeAddr=127.0.0.1 CPUs=4 RealMemory=1000 State=UNKNOWN
PartitionName=farm Nodes=rqnode Default=YES MaxTime=INFINITE State=UP
EOF
for _ in $(seq 50); do [ -S "$tmp/munge/socket" ] && break; sleep 0.1; done
[ -S "$tmp/munge/socket" ] || fail "munged did not start"
slurmctld -D -i -f "$tmp/slurm.conf" > "$tmp/log/slurmctld.out.log" 2>&1 &
pids+=($!)
slurmd -D -N rqnode -f "$tmp/slurm.conf" > "$tmp/log/slurmd.out.log" 2>&1 &
pids+=($!)
up=0
deadline=$((SECONDS + 30))
while [ $SECONDS -lt $deadline ]; do
  if [ "$(timeout 5 sinfo -h -n rqnode -o %T 2> /dev/null)" = idle ]; then up=1; break; fi
  sleep 0.2
done
[ $up = 1 ] || fail "the cluster did not come up within 30 s"
for p in $ctld_port $slurmd_port; do
  # 0.0.0.0 or :: would let other machines in.
  grep -qiE "^ *[0-9]+: 0+:$(printf %04X "$p") [0-9A-F:]+ 0A " /proc/net/tcp /proc/net/tcp6 &&
    fail "port $p is open on every address, not on loopback only"
done
echo "cluster up: slurmctld on 127.0.0.1:$ctld_port, slurmd on 127.0.0.1:$slurmd_port"

# Waits (bounded) until the job has left the queue.
wait_job() {
  local deadline=$((SECONDS + 60))
  while [ $SECONDS -lt $deadline ]; do
    [ -z "$(timeout 5 squeue -h -j "$1" -o %i 2> /dev/null)" ] && return 0
    sleep 0.1
  done
  fail "job $1 did not finish within 60 s"
}

# The shot: 40 different frames of a cel-style picture (flat colours, black
# lines), large enough that a task takes a moment to render its chunk.
cd "$tmp/work"
mkdir in out local
w=1280
h=800
px() { printf "$1%.0s" $(seq "$2"); }
{ px '\xf2\xd9\xb3' 400; px '\x00\x00\x00' 3; px '\xe6\x4d\x4d' 500; px '\x00\x00\x00' 2; px '\x64\x95\xed' 375; } > row_a
{ px '\xf2\xd9\xb3' 250; px '\x00\x00\x00' 2; px '\x64\x95\xed' 1028; } > row_b
px '\x00\x00\x00' $w > row_c
{
  printf 'P6\n%d %d\n255\n' $w $h
  for y in $(seq $h); do
    if [ $((y % 200)) -lt 2 ]; then cat row_c; elif [ $y -lt 450 ]; then cat row_a; else cat row_b; fi
  done
} > base.ppm
"$rqfx" render scroll base.ppm -o in/shot.####.png --frames 1-40 \
  --set "shift_x=@1:0,@40:-390" --set "shift_y=@1:0,@40:170" --set loop=on -q ||
  fail "making the input frames"

chain=(-e noisecut --set radius=4 -e smoothing)
"$rqfx" render in/shot.####.png -o local/shot.####.png "${chain[@]}" -q || fail "the local render"
task_args=(render in/shot.####.png -o out/shot.####.png "${chain[@]}" --jobs 1 --threads 1)

# Every output frame exactly once (no other file, no temporary) and each the same
# bytes as the local render's.
check_outputs() {
  "$rqfx" farm check out/shot.####.png --frames 1-40 > check.txt 2>&1 ||
    { cat check.txt; fail "$1: frames missing"; }
  local names
  names=$(cd out && ls -A)
  [ "$names" = "$(cd local && ls -A)" ] || fail "$1: out/ holds other files: $names"
  for f in local/*.png; do
    cmp -s "$f" "out/${f#local/}" || fail "$1: out/${f#local/} differs from the local render"
  done
  echo "$1: 40 frames, each once, equal to the local render"
}

job=$("$rqfx" farm slurm --frames 1-40 --chunk-size 10 --logs logs --submit -- "${task_args[@]}") ||
  fail "farm slurm --submit"
echo "submitted job $job"
# Task 2 is requeued (as when its node fails) once it has written a frame: it is
# stopped, started again, and carries on where it was.
log="logs/rqfx-shot-${job}_2.log"
for _ in $(seq 3000); do
  grep -q '^frame ' "$log" 2> /dev/null && break
  sleep 0.01
done
scontrol requeue "${job}_2" || fail "scontrol requeue ${job}_2"
# A requeued task waits a while before it may start again; not in a test.
for _ in $(seq 100); do
  [ "$(timeout 5 squeue -h -j "${job}_2" -o %T 2> /dev/null)" = PENDING ] && break
  sleep 0.05
done
scontrol update JobId="${job}_2" StartTime=now || fail "starting the requeued task"
wait_job "$job"
[ "$(ls logs | wc -l)" = 4 ] || fail "not one log per task: $(ls logs)"
grep -q 'interrupted' "$log" || fail "task ${job}_2 was not stopped by its requeue"
grep -q 'already there' "$log" || fail "the requeued task ${job}_2 did not carry on"
echo "task ${job}_2 requeued after its first frame and carried on: $(grep -c '^frame ' "$log") frames"
check_outputs "first run"

# A few frames lost, the rest of the shot's second half too; the task that renders
# the first chunk of the re-submission is cancelled while it renders.
cancelled=0
for attempt in 1 2 3; do
  rm -f out/shot.0003.png out/shot.0015.png out/shot.0016.png out/shot.00{21..40}.png
  job=$("$rqfx" farm slurm --frames 1-40 --chunk-size 10 --logs logs --missing-only --submit \
    -- "${task_args[@]}" 2> submit.txt) || { cat submit.txt; fail "farm slurm --missing-only"; }
  log="logs/rqfx-shot-${job}_1.log"
  # Cancelled once it has written its first frame (a line in its log).
  for _ in $(seq 3000); do
    grep -q '^frame ' "$log" 2> /dev/null && break
    [ -z "$(timeout 5 squeue -h -j "$job" -o %i 2> /dev/null)" ] && break
    sleep 0.01
  done
  scancel "${job}_1" 2> /dev/null || true
  wait_job "$job"
  if "$rqfx" farm check out/shot.####.png --frames 1-40 > check.txt 2> /dev/null; then
    echo "attempt $attempt: task ${job}_1 finished before it was cancelled; again"
    continue
  fi
  cancelled=1
  break
done
[ $cancelled = 1 ] || fail "no task could be cancelled while it rendered"
grep -q 'interrupted' "$log" || fail "the cancelled task's log does not say it was interrupted"
echo "task ${job}_1 cancelled while rendering; missing now: $(grep -c missing check.txt) frames"
# What is there is whole and right; nothing is left half-written.
leftovers=$(cd out && ls -A | grep -v '^shot\.00[0-9][0-9]\.png$' || true)
[ -z "$leftovers" ] || fail "files left in out/: $leftovers"
for f in out/*.png; do
  cmp -s "$f" "local/${f#out/}" || fail "$f differs from the local render after the cancel"
done

job=$("$rqfx" farm slurm --frames 1-40 --chunk-size 10 --logs logs --missing-only --submit \
  -- "${task_args[@]}") || fail "farm slurm --missing-only, again"
echo "re-submitted the missing frames: job $job"
wait_job "$job"
check_outputs "after --missing-only"
out=$("$rqfx" farm slurm --frames 1-40 --chunk-size 10 --logs logs --missing-only --submit \
  -- "${task_args[@]}" 2>&1) || fail "farm slurm --missing-only with nothing missing"
case "$out" in *"nothing to submit"*) ;; *) fail "with nothing missing it said: $out" ;; esac
echo "PASSED"
