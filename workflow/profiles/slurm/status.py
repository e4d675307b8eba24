#!/usr/bin/env python3
"""The state of a SLURM job for Snakemake's --cluster-status: prints running, success or failed.

    status.py JOBID

sacct first (it knows finished jobs), scontrol while sacct has no record yet. A job cancelled
by a user shows in sacct as "CANCELLED by UID": any state but the running ones and COMPLETED
is a failure, which Snakemake then retries as the profile says. Standard library only.
"""
import subprocess
import sys
import time

RUNNING = ("PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "REQUEUED", "REQUEUE_FED",
           "REQUEUE_HOLD", "RESIZING", "SUSPENDED", "STAGE_OUT", "SIGNALING")


def state(jobid):
    try:
        out = subprocess.run(["sacct", "-X", "-n", "-P", "--format=State", "-j", jobid],
                             capture_output=True, text=True, timeout=60).stdout.split()
        if out:
            return out[0]
    except (OSError, subprocess.TimeoutExpired):
        pass
    try:
        out = subprocess.run(["scontrol", "-o", "show", "job", jobid],
                             capture_output=True, text=True, timeout=60).stdout
        for field in out.split():
            if field.startswith("JobState="):
                return field[len("JobState="):]
    except (OSError, subprocess.TimeoutExpired):
        pass
    return None


def verdict(s):
    """What Snakemake is told of a job in state s (None: not known yet)."""
    if s is None or s in RUNNING:
        return "running"
    return "success" if s == "COMPLETED" else "failed"


def main():
    jobid = sys.argv[1]
    for attempt in range(5):
        s = state(jobid)
        if s:
            break
        time.sleep(2)  # a job just submitted may not be known yet
    print(verdict(s))


if __name__ == "__main__":
    main()
