#!/usr/bin/env bash
# The workflow on a real scheduler: a one-node SLURM cluster (slurmctld, slurmd, slurmdbd on
# MariaDB, munge) started here for the test, on this machine only, and stopped at its end.
# Through the shipped profile, three samples run as SLURM jobs; the scheduler's records must
# show each sample as its own job with the profile's threads, memory and time; the results
# must equal a local run's; a job held and cancelled is resubmitted as the profile's retries
# say; a second run submits nothing. Then the MultiQC page is opened in headless chromium.
#
#   workflow/test/slurm_test.sh PATH_TO_READPREP
#
# Needs root (the daemons) and Debian's slurm-wlm, slurmdbd, munge, mariadb-server, snakemake,
# multiqc and chromium. Where it is not root or a daemon cannot start it is skipped (exit 77),
# unless REQUIRE_SLURM=1: then that is a failure.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() {
  [ "${REQUIRE_SLURM:-}" = 1 ] && fail "$* (REQUIRE_SLURM=1: the test must run)"
  echo "skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "not root: the SLURM daemons cannot be started"
for tool in slurmctld slurmd slurmdbd sacctmgr sacct sbatch munged mariadbd mariadb-install-db \
            snakemake multiqc; do
  command -v "$tool" >/dev/null || skip "no $tool (apt-get install slurm-wlm slurmdbd munge mariadb-server snakemake multiqc)"
done

work=$(mktemp -d)
chmod 755 "$work"  # munge wants its socket reachable
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_all EXIT
etc=$work/etc
mkdir -p "$etc" "$work/state" "$work/spool" "$work/log" "$work/db" "$work/run"
node=$(hostname -s)
# Ports of this test alone, away from a real cluster's defaults.
ctld_port=16817 slurmd_port=16818 dbd_port=16819 db_port=13306

wait_for() {  # WHAT SECONDS COMMAND...: until the command succeeds
  local what=$1 seconds=$2
  shift 2
  for _ in $(seq $((seconds * 4))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.25
  done
  skip "$what did not start: $(tail -n 5 "$work"/log/*.log 2>/dev/null | tail -n 20)"
}

# munge, with a key of its own.
dd if=/dev/urandom of="$etc/munge.key" bs=1024 count=1 2>/dev/null
chmod 400 "$etc/munge.key"
munged --force -S "$work/run/munge.sock" --key-file="$etc/munge.key" \
  --pid-file="$work/run/munged.pid" --log-file="$work/log/munged.log" --seed-file="$work/run/munge.seed" \
  || skip "munged did not start"
pids+=("$(cat "$work/run/munged.pid")")

# MariaDB for the accounting: a data folder of its own, on a port of its own.
mariadb-install-db --datadir="$work/db" --user=root --auth-root-authentication-method=normal \
  > "$work/log/install-db.log" 2>&1 || skip "mariadb-install-db failed: $(tail -n 5 "$work/log/install-db.log")"
mariadbd --datadir="$work/db" --user=root --socket="$work/run/mysql.sock" --port=$db_port \
  --bind-address=127.0.0.1 --pid-file="$work/run/mysql.pid" --log-error="$work/log/mariadb.log" &
pids+=($!)
wait_for MariaDB 60 mariadb -S "$work/run/mysql.sock" -u root -e "select 1"
mariadb -S "$work/run/mysql.sock" -u root -e "create user 'slurm'@'127.0.0.1' identified by 'slurmtest';
  grant all on slurm_acct_db.* to 'slurm'@'127.0.0.1';"

# The node is declared with at least the profile's largest request (16 threads, 16000 MB),
# whatever this machine has: config_overrides lets slurmd take the declaration.
cat > "$etc/slurm.conf" <<EOF
ClusterName=readprep_test
SlurmctldHost=$node
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$work/run/munge.sock
CredType=cred/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/run/slurmctld.pid
SlurmdPidFile=$work/run/slurmd.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
SlurmdParameters=config_overrides
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
AccountingStorageType=accounting_storage/slurmdbd
AccountingStorageHost=localhost
AccountingStoragePort=$dbd_port
# the munge of this test, not a default one, for the talks with slurmdbd too
AccountingStoragePass=$work/run/munge.sock
AccountingStorageEnforce=associations
MpiDefault=none
ReturnToService=2
SchedulerType=sched/backfill
MinJobAge=600
NodeName=$node CPUs=16 RealMemory=20000 State=UNKNOWN
PartitionName=test_partition Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
cat > "$etc/slurmdbd.conf" <<EOF
AuthType=auth/munge
AuthInfo=socket=$work/run/munge.sock
DbdHost=localhost
DbdPort=$dbd_port
SlurmUser=root
PidFile=$work/run/slurmdbd.pid
LogFile=$work/log/slurmdbd.log
StorageType=accounting_storage/mysql
StorageHost=127.0.0.1
StoragePort=$db_port
StorageUser=slurm
StoragePass=slurmtest
StorageLoc=slurm_acct_db
EOF
chmod 600 "$etc/slurmdbd.conf"
export SLURM_CONF=$etc/slurm.conf  # the daemons and the clients find slurmdbd.conf beside it

slurmdbd -D > "$work/log/slurmdbd.out" 2>&1 &
pids+=($!)
wait_for slurmdbd 60 sacctmgr -n list cluster
sacctmgr -i add cluster readprep_test > /dev/null
sacctmgr -i add account test_account cluster=readprep_test > /dev/null
sacctmgr -i add user root account=test_account cluster=readprep_test > /dev/null
slurmctld -D -i > "$work/log/slurmctld.out" 2>&1 &
pids+=($!)
wait_for slurmctld 60 scontrol ping
slurmd -D -N "$node" > "$work/log/slurmd.out" 2>&1 &
pids+=($!)
wait_for slurmd 60 sh -c "sinfo -h -N -o %T | grep -q -E '^(idle|mixed|allocated)'"
# Snakemake's SLURM executor reads USER without a fallback, and root's session has none.
export USER=root

# The samples of the workflow's end-to-end test: one lane with single-end reads, two lanes, gzip.
ex=$repo/examples
sheet=$work/sheet
mkdir -p "$sheet/lanes" "$sheet/gz"
head -n 1400 "$ex/r_1.fq" > "$sheet/lanes/L1_R1.fq"
head -n 1400 "$ex/r_2.fq" > "$sheet/lanes/L1_R2.fq"
tail -n +1401 "$ex/r_1.fq" > "$sheet/lanes/L2_R1.fq"
tail -n +1401 "$ex/r_2.fq" > "$sheet/lanes/L2_R2.fq"
for f in r_1 r_2 s; do gzip -c "$ex/$f.fq" > "$sheet/gz/$f.fq.gz"; done
{
  printf 'sample\tr1\tr2\tsingle\n'
  printf 'one_lane\t%s\t%s\t%s\n' "$ex/r_1.fq" "$ex/r_2.fq" "$ex/s.fq"
  printf 'two_lanes\tlanes/L1_R1.fq,lanes/L2_R1.fq\tlanes/L1_R2.fq,lanes/L2_R2.fq\n'
  printf 'gzipped\tgz/r_1.fq.gz\tgz/r_2.fq.gz\tgz/s.fq.gz\n'
} > "$sheet/samples.tsv"
samples="one_lane two_lanes gzipped"
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"

smk() {  # RESULTS ARGS...: the workflow on the sheet, from $work, stopped after 15 minutes
  local results=$1
  shift
  (cd "$work" && timeout 900 snakemake -s "$repo/workflow/Snakefile" "$@" \
     --config samples="$sheet/samples.tsv" outdir="$results" readprep="$bin")
}
cluster() {  # the workflow through the shipped profile, with this cluster's account and partition
  smk slurm_results --profile "$repo/workflow/profiles/slurm" \
    --default-resources slurm_account=test_account slurm_partition=test_partition mem_mb=2000 runtime=60 \
    "$@"
}

# The first run: the node is drained, so the jobs wait in the queue; one of them is held and
# cancelled there, then the node is resumed. The profile's retries must resubmit it.
scontrol update nodename="$node" state=drain reason=readprep_test
cluster > "$work/cluster1.log" 2>&1 &
run=$!
victim=""
for _ in $(seq 240); do
  victim=$(squeue -h -o "%i %j" | awk '$2 ~ /readprep/ {print $1; exit}')
  [ -n "$victim" ] && break
  sleep 0.5
done
[ -n "$victim" ] || { kill $run; cat "$work/cluster1.log"; fail "no readprep job reached the queue"; }
scontrol hold "$victim"
scancel "$victim"
scontrol update nodename="$node" state=resume
wait $run || { cat "$work/cluster1.log"; fail "the workflow failed on the cluster"; }

# The scheduler's records: every readprep job with the profile's resources (set-threads and
# set-resources of the rule readprep), each sample in a job of its own, the cancelled one again.
# (a job cancelled while held was never eligible: sacct's time window leaves it out, -j not)
fields=JobID,JobName,State,AllocCPUS,ReqMem,Timelimit
{ sacct -X -n -P -a --format=$fields -S now-1hour; sacct -X -n -P --format=$fields -j "$victim"; } \
  | sort -u > "$work/sacct.txt"
python3 - "$work/sacct.txt" "$work/slurm_results" $samples "$victim" <<'PY' || fail "the scheduler's records: $(cat "$work/sacct.txt")"
import sys
records, results, samples, victim = sys.argv[1], sys.argv[2], sys.argv[3:-1], sys.argv[-1]
rows = [l.split("|") for l in open(records).read().splitlines() if l]
ok = True
def check(cond, what):
    global ok
    if not cond:
        print("  " + what, file=sys.stderr)
        ok = False
jobs = {r[0]: r for r in rows}
readprep = [r for r in rows if "readprep" in r[1]]
cancelled = jobs.get(victim, [victim, "", ""])
check(cancelled[2].startswith("CANCELLED"), f"job {victim} is not cancelled")
done = [r for r in readprep if r[2] == "COMPLETED"]
check(len(done) == len(samples), f"{len(done)} readprep jobs completed, not {len(samples)}")
check(len(readprep) == len(samples) + 1, f"{len(readprep)} readprep jobs, not {len(samples)} and the cancelled one")
check(any(r[1] == cancelled[1] and int(r[0]) > int(victim) for r in done),
      f"the cancelled job {victim} ({cancelled[1]}) was not submitted again")
for r in readprep:
    check(r[3] == "16", f"job {r[0]}: {r[3]} CPUs, not the profile's 16")
    check(r[4] in ("16000M", "16000Mn"), f"job {r[0]}: memory {r[4]}, not the profile's 16000M")
    check(r[5] == "08:00:00", f"job {r[0]}: time limit {r[5]}, not the profile's 480 minutes")
# each sample in a job of its own: the profile names a job after its rule and wildcards
for s in samples:
    mine = [r for r in done if r[1] == f"smk.readprep.sample={s}"]
    check(len(mine) == 1, f"{len(mine)} completed jobs of sample {s}")
sys.exit(0 if ok else 1)
PY

# The same samples run locally give the same results (times, memory and paths aside).
smk local_results --cores 4 > "$work/local.log" 2>&1 || { cat "$work/local.log"; fail "the local run failed"; }
python3 - "$work" $samples <<'PY' || fail "the cluster's results differ from the local run's"
import csv, gzip, json, os, sys
work, samples = sys.argv[1], sys.argv[2:]
ok = True
def normal(x):
    if isinstance(x, dict):
        return {k: normal(v) for k, v in x.items()
                if k not in ("wall_seconds", "peak_memory_bytes", "command_line", "pthreads")}
    if isinstance(x, list):
        return [normal(v) for v in x]
    return os.path.basename(x) if isinstance(x, str) else x
for s in samples:
    got, want = (os.path.join(work, r, s) for r in ("slurm_results", "local_results"))
    for f in (f"{s}_R1.fq.gz", f"{s}_R2.fq.gz", f"{s}_merged.fq.gz", f"{s}_singles.fq.gz"):
        with gzip.open(os.path.join(got, f)) as a, gzip.open(os.path.join(want, f)) as b:
            if a.read() != b.read():
                print(f"  {s}: {f} differs", file=sys.stderr)
                ok = False
    a, b = (normal(json.load(open(os.path.join(d, f"{s}.json")))) for d in (got, want))
    for key in sorted(set(a) | set(b)):
        if a.get(key) != b.get(key):
            print(f"  {s}: {s}.json {key} differs", file=sys.stderr)
            ok = False
sys.exit(0 if ok else 1)
PY

# A second run submits nothing.
before=$(sacct -X -n -a -S now-1hour | wc -l)
cluster > "$work/cluster2.log" 2>&1 || { cat "$work/cluster2.log"; fail "the second cluster run failed"; }
grep -q "Nothing to be done" "$work/cluster2.log" || { cat "$work/cluster2.log"; fail "the second run did something"; }
[ "$(sacct -X -n -a -S now-1hour | wc -l)" = "$before" ] || fail "the second run submitted jobs"

# The MultiQC page in a real browser.
python3 "$repo/workflow/test/multiqc_page_test.py" "$work/slurm_results/multiqc_report.html" $samples \
  || fail "the MultiQC page"
echo "SLURM test passed"
