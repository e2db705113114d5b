#!/usr/bin/env bash
# A one-node Slurm cluster on this machine, for the tests of cross-validation
# under future.batchtools: its own munge key and munged, a minimal slurm.conf
# naming this host, slurmctld and slurmd, all kept in one state directory so
# that nothing of the system's own configuration is touched. Runs as root
# (Debian's slurm-wlm and munge, installed when missing).
#
#   tools/slurm.sh start    start the cluster and wait until the node is idle
#   tools/slurm.sh stop     stop what start started
#   tools/slurm.sh status   say whether the node answers
#   tools/slurm.sh env      print the lines that point Slurm's commands here
#                           (and set USER when it is unset, as in CI)
#
# Clients (sinfo, sbatch, and so batchtools) find the cluster through
# SLURM_CONF=$VELMORA_SLURM_DIR/slurm.conf; the Makefile sets it when the file
# exists. batchtools asks squeue for the jobs of --user=$USER: with USER
# unset it sees none and takes running jobs for expired ones, so `env` sets
# it (Velmora's job runner sets it too while it waits). Environment:
# VELMORA_SLURM_DIR (default /tmp/velmora-slurm), VELMORA_SLURM_PORT (slurmctld's port, default 6817; slurmd uses the next).
set -euo pipefail

dir=${VELMORA_SLURM_DIR:-/tmp/velmora-slurm}
port=${VELMORA_SLURM_PORT:-6817}
conf="$dir/slurm.conf"
socket="$dir/munge/munge.socket.2"
export SLURM_CONF="$conf"

say() { echo "slurm: $*"; }
die() {
  echo "slurm: $*" >&2
  for log in "$dir"/log/*.log; do
    [ -s "$log" ] && { echo "--- $log (last lines)" >&2; tail -n 15 "$log" >&2; }
  done
  exit 1
}

install_missing() {
  local need=""
  command -v munged >/dev/null 2>&1 || need="$need munge"
  command -v slurmctld >/dev/null 2>&1 || need="$need slurmctld"
  command -v slurmd >/dev/null 2>&1 || need="$need slurmd slurm-client"
  [ -z "$need" ] && return 0
  if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    die "missing:$need (install Debian's slurm-wlm and munge)"
  fi
  say "installing slurm-wlm and munge"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends slurm-wlm munge >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null 2>&1
      apt-get install -y -qq --no-install-recommends slurm-wlm munge >/dev/null 2>&1; } ||
    die "could not install slurm-wlm and munge"
}

# The pid in a pid file when that process is alive.
live_pid() {
  local f="$1" pid
  [ -f "$f" ] || return 1
  pid=$(cat "$f" 2>/dev/null) || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

node_state() {
  sinfo -h -N -o '%T' 2>/dev/null | head -n 1
}

start() {
  [ "$(id -u)" = 0 ] || die "start must run as root (slurmd runs jobs as their users)"
  install_missing
  if [ -f "$conf" ] && [ "$(node_state)" = idle ]; then
    say "already running ($conf)"
    return 0
  fi
  stop_daemons quiet
  mkdir -p "$dir"/{munge,log,ctld,spool}
  chmod 700 "$dir/munge"

  # munge: a fresh random key of its own and a private socket
  dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none
  chmod 400 "$dir/munge/munge.key"
  munged --force --key-file="$dir/munge/munge.key" --socket="$socket" \
    --pid-file="$dir/munge/munged.pid" --log-file="$dir/log/munged.log" \
    --seed-file="$dir/munge/munged.seed" ||
    die "munged did not start"

  local host node cpus
  host=$(hostname -s)
  # the node as slurmd sees it: CPUs, sockets, cores, memory
  node=$(slurmd -C | head -n 1)
  case "$node" in NodeName=*) ;; *) die "slurmd -C printed no node line: $node" ;; esac
  cpus=$(echo "$node" | sed -n 's/.*CPUs=\([0-9]*\).*/\1/p')
  cat >"$conf" <<EOF
# A one-node cluster for Velmora's tests (tools/slurm.sh): no accounting,
# no cgroups, everything in $dir.
ClusterName=velmora
SlurmctldHost=$host
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$port
SlurmdPort=$((port + 1))
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$dir/ctld
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
ReturnToService=2
SlurmctldTimeout=30
SlurmdTimeout=60
InactiveLimit=0
MinJobAge=60
KillWait=5
Waittime=0
$node State=UNKNOWN
PartitionName=main Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
  slurmctld -i -f "$conf" || die "slurmctld did not start"
  slurmd -f "$conf" -N "$host" || die "slurmd did not start"

  local i state=""
  for i in $(seq 1 60); do
    state=$(node_state)
    [ "$state" = idle ] && break
    sleep 1
  done
  [ "$state" = idle ] || die "the node is not idle after 60 s (state: ${state:-no answer})"
  say "node $host idle with $cpus CPUs; export SLURM_CONF=$conf"
}

# Stops the daemons of this state directory, by their pid files.
stop_daemons() {
  local f pid i
  for f in "$dir/slurmd.pid" "$dir/slurmctld.pid" "$dir/munge/munged.pid"; do
    pid=$(live_pid "$f") || continue
    kill "$pid" 2>/dev/null || true
    for i in $(seq 1 20); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.5
    done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null || true
    [ "${1:-}" = quiet ] || say "stopped $(basename "$f" .pid) ($pid)"
  done
}

case "${1:-}" in
  start) start ;;
  stop)
    stop_daemons
    rm -rf "$dir"
    ;;
  status)
    state=$(node_state || true)
    if [ "$state" = idle ] || [ "$state" = mixed ] || [ "$state" = allocated ]; then
      say "running, node $state ($conf)"
    else
      say "not running"
      exit 1
    fi
    ;;
  env)
    echo "export SLURM_CONF=$conf"
    [ -n "${USER:-}" ] || echo "export USER=$(id -un)"
    ;;
  *)
    echo "usage: $0 start|stop|status|env" >&2
    exit 2
    ;;
esac
