#!/usr/bin/env python3
"""Where a readprep run spends its time, from `perf script -F comm,pid,tid,ip,sym` on stdin.

Each sample is charged to the phase of the first frame of its call chain (leaf first) that
names one. The main thread's samples give the wall-time shares, provided the workers spin
instead of sleeping while they wait (OMP_WAIT_POLICY=active): then the main thread is on a
core for the whole run, and a parallel loop counts with the wait for its slowest thread.
The samples of all threads give the CPU time of each phase.

  phases.py PERIOD_SECONDS < script.txt
"""
import collections
import re
import sys

RULES = [
    ("read (system)", r"ksys_read|filemap_read|__libc_read|vfs_read"),
    ("write (system)", r"ksys_write|writev|generic_perform_write|__libc_write|vfs_write"),
    ("parse", r"fastq_input_iterator|load_records|load_seqs|fastq_source|fastq_pair_source|"
              r"add_fq_reads|fasta_input|read_in_batches|split_four_line|four_line_record"),
    ("format output", r"output_file|block_writer|print_results|append_number|write_reports|"
                      r"fq_writer"),
    ("k-mer counting", r"kmer_cnt_in_seqs|add_one_each|merge_part|count_parts|kmer_count_table"),
    ("estimates", r"seq_freq|sum_of_counts"),
    ("k-mer codes", r"distinct_codes|sort_codes|get_bitkmer"),
    ("sort", r"introsort|insertion_sort|std::sort|__sort|sort_heap|radix|sort_keys|sample_sort"),
    ("clustering", r"make_cluster|validate_clusters|update_uf|uf_generate_cls|uf_find|"
                   r"group_sorted|is_similar"),
    ("seeds", r"generate_seeds|get_seeds_per_fragment"),
    ("super-sketches", r"generate_super_sketches|super_sketch|sketch_list"),
    ("low complexity", r"low_complexity::operator"),
    ("trimming", r"trim_pfq|trim_sfq|trim_vectors|apply_trimming|trim_lc_lq|trimming"),
    ("merging", r"apply_merging|suffix_prefix|merge_by_overlap|reverse_complement_read"),
]
COMPILED = [(name, re.compile(rx)) for name, rx in RULES]


def phase_of(frames):
    for frame in frames:
        for name, rx in COMPILED:
            if rx.search(frame):
                return name
    return "other"


def main():
    period = float(sys.argv[1])
    main_thread = collections.Counter()
    all_threads = collections.Counter()
    block = []

    def flush():
        if not block:
            return
        ids = block[0].split()[1]
        pid, tid = ids.split("/") if "/" in ids else (ids, ids)
        phase = phase_of(block[1:])
        all_threads[phase] += 1
        if pid == tid:
            main_thread[phase] += 1

    for line in sys.stdin:
        if line.strip():
            block.append(line.strip())
        else:
            flush()
            block = []
    flush()
    total = sum(main_thread.values()) or 1
    print("| phase | share of wall (main thread) | CPU s, all threads |")
    print("|---|---|---|")
    for name, count in sorted(main_thread.items(), key=lambda kv: -kv[1]):
        print(f"| {name} | {100.0 * count / total:.0f} % | {all_threads[name] * period:.2f} |")
    others = [k for k in all_threads if k not in main_thread]
    for name in others:
        print(f"| {name} | 0 % | {all_threads[name] * period:.2f} |")


if __name__ == "__main__":
    main()
