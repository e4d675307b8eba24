#!/usr/bin/env bash
# Scores the results of readprep and of the peers against the truth of simulated reads.
#
#   bench/quality.sh DIR
#
# DIR gets the data once (kept for the next run; about 300 MB): 100,000 pairs of 2 x 150 from
# art_illumina (HiSeq 2500 profile, inserts 290 +- 60) over E. coli 536, phage lambda,
# M. tuberculosis H37Rv and M. leprae (the genomes of Debian's bowtie-examples,
# bowtie2-examples and kmer-examples), with planted truth: 8 % short inserts (20 to 149 bases)
# running into the TruSeq adapters, 17 % copies of earlier pairs (exact, 1 to 4 substitutions,
# mates swapped), 1 % low-complexity pairs; two merge sets of art_illumina pairs at 4x coverage
# (inserts 250 +- 60 and 180 +- 40) with their true inserts; and real Illumina pairs (the
# example reads of Debian's adapterremoval-examples). bench/tools/quality_truth.py makes the
# data and scores the outputs; every read is named r<id>/<mate> so that it is traced through
# every tool.
#
# The tables (markdown) go to standard output, progress to standard error. A mode that the
# binary under test refuses shows as "not available". Settings by environment:
#   READPREP  the binary (default build/readprep of this repository)
#   THREADS   threads of every tool (default 4)
#   WORK      scratch folder for the outputs (default a new one under the temp dir, removed)
# Missing tools are installed with apt-get; the data packages are only downloaded and unpacked
# into DIR (apt-get download), as their files live under /usr/share/doc, which minimal
# installations leave out.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: bench/quality.sh DIR" >&2; exit 1; }
mkdir -p "$1"
data=$(cd "$1" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
readprep=${READPREP:-$repo/build/readprep}
[ -x "$readprep" ] || { echo "quality.sh: $readprep is not built (make build)" >&2; exit 1; }
readprep=$(cd "$(dirname "$readprep")" && pwd)/$(basename "$readprep")
t=${THREADS:-4}
[[ $t =~ ^[1-9][0-9]*$ ]] || { echo "quality.sh: THREADS must be a positive number, got $t" >&2; exit 1; }
truth=(python3 "$repo/bench/tools/quality_truth.py")
bb=/usr/share/bbmap  # Debian installs bbmap's scripts off the PATH (its README.Debian)
java_mem=-Xmx4g

need=()
command -v art_illumina >/dev/null || need+=(art-nextgen-simulation-tools)
[ -x "$bb/bbduk.sh" ] || need+=(bbmap)
for tool in skewer fastp cutadapt vsearch flash python3; do command -v "$tool" >/dev/null || need+=("$tool"); done
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${need[@]}" >&2
fi

a1=AGATCGGAAGAGCACACGTCTGAACTCCAGTCAC
a2=AGATCGGAAGAGCGTCGTGTAGGGAAAGAGTGTA

make_data() {
  local deb=$data/deb
  mkdir -p "$deb"
  (cd "$deb" && apt-get download bowtie-examples bowtie2-examples kmer-examples adapterremoval-examples >&2)
  for f in "$deb"/*.deb; do dpkg-deb -x "$f" "$deb/root"; done
  local doc=$deb/root/usr/share/doc
  echo "joining the genomes" >&2
  "${truth[@]}" genome "$data/genome.fa" "$doc/bowtie/examples/genomes/NC_008253.fna.gz" \
    "$doc/bowtie2/examples/reference/lambda_virus.fa.gz" --tar "$doc/kmer-examples/test_data.tar.gz" \
    GCF_000195955.2_ASM19595v2_genomic.fna GCF_000195855.1_ASM19585v1_genomic.fna
  # -f 2 gives about 84,000 pairs: the ordinary pairs are drawn from them, the rest lend their
  # quality strings to the planted pairs. -f 4 gives the merge sets of about 169,000 pairs.
  local art=(art_illumina -ss HS25 -i "$data/genome.fa" -p -l 150 -sam -na)
  echo "simulating with art_illumina" >&2
  "${art[@]}" -f 2 -m 290 -s 60 -rs 290 -o "$data/art_main" > /dev/null
  "${art[@]}" -f 4 -m 250 -s 60 -rs 250 -o "$data/art_m250" > /dev/null
  "${art[@]}" -f 4 -m 180 -s 40 -rs 180 -o "$data/art_m180" > /dev/null
  echo "planting the truth" >&2
  "${truth[@]}" make "$data"
  printf '>TruSeq_read1\n%s\n>TruSeq_read2\n%s\n' "$a1" "$a2" > "$data/adapters.fa"
  local ex=$doc/adapterremoval/examples
  for m in 1 2; do
    gzip -dc "$ex/reads_$m.fq.gz" | awk -v m="$m" 'NR % 4 == 1 {print "@r" (NR - 1) / 4 "/" m; next} {print}' \
      > "$data/real_$m.fq"
  done
  rm -rf "$deb" "$data"/art_*
  touch "$data/.done"
}
[ -e "$data/.done" ] || make_data

work_given=${WORK:-}
work=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/readprep_quality.XXXXXX")}
mkdir -p "$work"
[ -n "$work_given" ] || trap 'rm -rf "$work"' EXIT

# run NAME COMMAND...: runs the command in the new folder $work/NAME; fails when the command
# does, with its message on standard error.
run() {
  local dir=$work/$1
  shift
  rm -rf "$dir"
  mkdir -p "$dir"
  echo "running $(basename "$dir")" >&2
  if (cd "$dir" && "$@" > out.txt 2> err.txt); then return 0; fi
  echo "  refused or failed: $(head -c 300 "$dir/err.txt")" >&2
  return 1
}
# ours NAME SET TASKS FLAGS...: readprep on DIR/SET_{1,2}.fq; the finals are o_1, o_2, o_s.
ours() {
  local name=$1 set=$2 tasks=$3
  shift 3
  run "$name" "$readprep" -ipfq "$data/${set}_1.fq,$data/${set}_2.fq" -tasks "$tasks" \
    -drm_op d_1.fq,d_2.fq -trm_op t_1.fq,t_2.fq -trm_os t_s.fq -prm_op m_1.fq,m_2.fq -prm_os m_s.fq \
    -opfq o_1.fq,o_2.fq -osfq o_s.fq -pthreads "$t" "$@"
}
# na NAME CELLS: the row of a mode the binary refuses.
na() {
  local cells="| $1 | not available"
  for _ in $(seq 2 "$2"); do cells+=" |"; done
  echo "$cells |"
}
w() { echo "$work/$1"; }
# The first row of every table scores what a perfect tool would write: a check of the scorers.
"${truth[@]}" perfect "$data" "$work/perfect"
best="perfect (the truth)"

adapter_only=(-trm_vecfa "$data/adapters.fa" -trm_q -1 -trm_min_rlen 1 -lc_n 100 -lc_mono 100 -lc_di 100)
no_lc=(-lc_n 100 -lc_mono 100 -lc_di 100)
complexity_only=(-trm_q -1 -trm_min_rlen 1)
fastp_off=(-Q -L -G)  # no quality, length or poly-G filters

# trim_peers SET PREFIX: the peers' adapter trimming of DIR/SET_{1,2}.fq into $work/PREFIX-*.
trim_peers() {
  local r1=$data/${1}_1.fq r2=$data/${1}_2.fq p=$2
  run "$p-skewer" skewer -m pe -x "$a1" -y "$a2" -t "$t" -o sk "$r1" "$r2" || true
  run "$p-bbduk" "$bb/bbduk.sh" $java_mem in="$r1" in2="$r2" out=b_1.fq out2=b_2.fq ref="$data/adapters.fa" \
    ktrim=r k=23 mink=11 hdist=1 tpe tbo threads="$t" || true
  run "$p-fastp" fastp -i "$r1" -I "$r2" -o f_1.fq -O f_2.fq --adapter_sequence "$a1" \
    --adapter_sequence_r2 "$a2" "${fastp_off[@]}" -w "$t" -j f.json -h f.html || true
  run "$p-cutadapt" cutadapt -j "$t" -a "$a1" -A "$a2" -o c_1.fq -p c_2.fq "$r1" "$r2" || true
}
trim_outputs=("skewer:sk-trimmed-pair1.fastq,sk-trimmed-pair2.fastq" "bbduk:b_1.fq,b_2.fq" "fastp:f_1.fq,f_2.fq"
  "cutadapt:c_1.fq,c_2.fq")
# merge_peers SET PREFIX: the peers' merging of DIR/SET_{1,2}.fq; the merged reads are m.fq.
merge_peers() {
  local r1=$data/${1}_1.fq r2=$data/${1}_2.fq p=$2
  run "$p-vsearch" vsearch --fastq_mergepairs "$r1" --reverse "$r2" --threads "$t" --fastqout m.fq || true
  if [ "$1" = short ]; then
    run "$p-vsearch-stagger" vsearch --fastq_mergepairs "$r1" --reverse "$r2" --threads "$t" \
      --fastq_allowmergestagger --fastqout m.fq || true
  fi
  run "$p-FLASH" bash -c "flash -M 150 -t $t -o fl '$r1' '$r2' && mv fl.extendedFrags.fastq m.fq" || true
  run "$p-bbmerge" "$bb/bbmerge.sh" $java_mem in="$r1" in2="$r2" out=m.fq threads="$t" || true
  run "$p-fastp" fastp -i "$r1" -I "$r2" -o f_1.fq -O f_2.fq --merge --merged_out m.fq "${fastp_off[@]}" \
    -w "$t" -j f.json -h f.html || true
}
merge_peer_names() {
  echo vsearch
  [ "$1" != short ] || echo vsearch-stagger
  echo FLASH bbmerge fastp
}
ours_merge_modes=("design (default)|" "strict|-prm_mode strict" "stagger|-prm_stagger")

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
start=$(date +%s)
echo "## Result quality against the truth"
echo
echo "$("$readprep" --version 2>/dev/null || echo "$readprep"); $t threads; data: 100,000 pairs of 2 x 150"
echo "(art_illumina HS25, inserts 290 +- 60), merge sets of art_illumina pairs (250 +- 60, 180 +- 40)."

echo
echo "### Adapter trimming (only the adapter step cuts)"
echo
echo "| tool | short-insert pairs cut to exactly the insert | mates left longer (none shorter) | a mate cut shorter or dropped | ordinary mates shortened |"
echo "|---|---|---|---|---|"
"${truth[@]}" trim "$data" "$best" "$(w perfect)"/trim_{1,2}.fq
for mode in "vector (default)|" "adapter|-trm_mode adapter"; do
  IFS='|' read -r label flags <<< "$mode"
  # shellcheck disable=SC2086  # flags: words of a mode
  if ours "trim-$label" main Trim "${adapter_only[@]}" $flags; then
    "${truth[@]}" trim "$data" "readprep $label" "$(w "trim-$label")"/o_{1,2,s}.fq
  else
    na "readprep $label" 4
  fi
done
trim_peers main trim
for entry in "${trim_outputs[@]}"; do
  name=${entry%%:*}
  IFS=, read -r -a files <<< "${entry#*:}"
  if [ -s "$(w "trim-$name")/${files[0]}" ]; then
    "${truth[@]}" trim "$data" "$name" "${files[@]/#/$(w "trim-$name")/}"
  else
    echo "| $name | failed | | | |"
  fi
done

echo
echo "### Low complexity (1,000 planted pairs)"
echo
echo "DupRm's ordinary pairs are those its run without the complexity test kept (the others are"
echo "duplicates). Trim runs with \`-trm_q -1 -trm_min_rlen 1\` and no vectors: only the complexity"
echo "test drops reads; a pair counts as removed when it is no longer a pair. Ordinary pairs: the"
echo "ordinary pairs and their copies; short-insert pairs are poly-A past the adapter."
echo
echo "| tool | task | polyA | polyG | dinucleotide | trinucleotide | N-rich | planted pairs removed | ordinary pairs lost | short-insert pairs lost |"
echo "|---|---|---|---|---|---|---|---|---|---|"
"${truth[@]}" lowc "$data" "$best" - "$(w perfect)"/lowc_{1,2}.fq
ours drm-nolc main DupRm "${no_lc[@]}"
for mode in "composition (default)|" "entropy|-lc_mode entropy"; do
  IFS='|' read -r label flags <<< "$mode"
  # shellcheck disable=SC2086
  if ours "drm-$label" main DupRm $flags; then
    "${truth[@]}" lowc "$data" "readprep $label" DupRm "$(w "drm-$label")"/o_{1,2}.fq --base "$(w drm-nolc)"/o_{1,2}.fq
  else
    na "readprep $label | DupRm" 8
  fi
  # shellcheck disable=SC2086
  if ours "lc-trim-$label" main Trim "${complexity_only[@]}" $flags; then
    "${truth[@]}" lowc "$data" "readprep $label" Trim "$(w "lc-trim-$label")"/o_{1,2}.fq
  else
    na "readprep $label | Trim" 8
  fi
done
r1=$data/main_1.fq r2=$data/main_2.fq
if run lc-bbduk "$bb/bbduk.sh" $java_mem in="$r1" in2="$r2" out=b_1.fq out2=b_2.fq entropy=0.5 threads="$t"; then
  "${truth[@]}" lowc "$data" "bbduk entropy=0.5" - "$(w lc-bbduk)"/b_{1,2}.fq
fi
if run lc-fastp fastp -i "$r1" -I "$r2" -o f_1.fq -O f_2.fq -y -A "${fastp_off[@]}" -w "$t" -j f.json -h f.html; then
  "${truth[@]}" lowc "$data" "fastp -y" - "$(w lc-fastp)"/f_{1,2}.fq
fi

echo
echo "### Duplicates found, by kind (readprep without its complexity test)"
echo
echo "| tool | exact | 1 substitution | 2 | 3 | 4 | mates swapped | non-duplicates removed |"
echo "|---|---|---|---|---|---|---|---|"
"${truth[@]}" dup "$data" "$best" "$(w perfect)"/dup_{1,2}.fq
"${truth[@]}" dup "$data" "readprep default" "$(w drm-nolc)"/o_{1,2}.fq
if ours drm-swapped main DupRm "${no_lc[@]}" -drm_swapped; then
  "${truth[@]}" dup "$data" "readprep -drm_swapped" "$(w drm-swapped)"/o_{1,2}.fq
else
  na "readprep -drm_swapped" 7
fi
for subs in 2 4; do
  if run "clumpify-$subs" "$bb/clumpify.sh" $java_mem in="$r1" in2="$r2" out=c_1.fq out2=c_2.fq dedupe subs=$subs \
    threads="$t"; then
    "${truth[@]}" dup "$data" "clumpify dedupe subs=$subs" "$(w "clumpify-$subs")"/c_{1,2}.fq
  fi
done
if run dup-fastp fastp -i "$r1" -I "$r2" -o f_1.fq -O f_2.fq --dedup -A "${fastp_off[@]}" -w "$t" -j f.json -h f.html; then
  "${truth[@]}" dup "$data" "fastp --dedup" "$(w dup-fastp)"/f_{1,2}.fq
fi

for set in m250 m180 short; do
  pairs=$(($(wc -l < "$data/${set}_1.fq") / 4))
  echo
  case $set in
    m250) echo "### Merging: inserts 250 +- 60 ($pairs pairs)" ;;
    m180) echo "### Merging: inserts 180 +- 40 ($pairs pairs)" ;;
    short) echo "### Merging the short-insert pairs (inserts 20 to 149, $pairs pairs): merged to exactly the insert" ;;
  esac
  echo
  echo "| tool | correct (the true insert) | wrong length | merged without an overlap | missed (overlap of 10 or more) |"
  echo "|---|---|---|---|---|"
  "${truth[@]}" merge "$data" "$set" "$best" "$(w perfect)/merge_$set.fq"
  for mode in "${ours_merge_modes[@]}"; do
    IFS='|' read -r label flags <<< "$mode"
    # shellcheck disable=SC2086
    if ours "merge-$set-$label" "$set" PairedReadMerge $flags; then
      "${truth[@]}" merge "$data" "$set" "readprep $label" "$(w "merge-$set-$label")/o_s.fq"
    else
      na "readprep $label" 4
    fi
  done
  merge_peers "$set" "merge-$set"
  for name in $(merge_peer_names "$set"); do
    if [ -e "$(w "merge-$set-$name")/m.fq" ]; then
      "${truth[@]}" merge "$data" "$set" "$name" "$(w "merge-$set-$name")/m.fq"
    else
      echo "| $name | failed | | | |"
    fi
  done
done

echo
real_pairs=$(($(wc -l < "$data/real_1.fq") / 4))
echo "### Real reads: the $real_pairs Illumina pairs (2 x 100) of adapterremoval-examples"
echo
outputs=()
for mode in "vector (default)|" "adapter|-trm_mode adapter"; do
  IFS='|' read -r label flags <<< "$mode"
  # shellcheck disable=SC2086
  if ours "real-trim-$label" real Trim "${adapter_only[@]}" $flags; then
    outputs+=("readprep $label=$(w "real-trim-$label")/o_1.fq,$(w "real-trim-$label")/o_2.fq,$(w "real-trim-$label")/o_s.fq")
  fi
done
trim_peers real real-trim
for entry in "${trim_outputs[@]}"; do
  name=${entry%%:*}
  IFS=, read -r -a files <<< "${entry#*:}"
  [ -s "$(w "real-trim-$name")/${files[0]}" ] || continue
  files=("${files[@]/#/$(w "real-trim-$name")/}")
  outputs+=("$name=$(IFS=,; echo "${files[*]}")")
done
# compared_with: the names the real-read tables compare every tool with: ours and the first peer.
compared_with() {
  local s peer=
  for s in "${outputs[@]}"; do
    if [[ $s == readprep* ]]; then echo "${s%%=*}"; elif [ -z "$peer" ]; then peer=${s%%=*}; fi
  done
  echo "$peer"
}
# compared_head FIRST COLUMN: a table's header and rule, FIRST then a column for each name of
# compared_with, COLUMN (a printf format) naming it.
compared_head() {
  local header=$1 rule="|---|---" name column
  while read -r name; do
    # shellcheck disable=SC2059
    printf -v column "$2" "$name"
    header+=" | $column"
    rule+="|---"
  done < <(compared_with)
  echo "$header |"
  echo "$rule|"
}
compared_head "| tool | mates trimmed" "same length as %s"
"${truth[@]}" real-trim "$data" "${outputs[@]}"
echo
outputs=()
for mode in "${ours_merge_modes[@]}"; do
  IFS='|' read -r label flags <<< "$mode"
  # shellcheck disable=SC2086
  if ours "real-merge-$label" real PairedReadMerge $flags; then
    outputs+=("readprep $label=$(w "real-merge-$label")/o_s.fq")
  fi
done
merge_peers real real-merge
for name in $(merge_peer_names real); do
  if [ -e "$(w "real-merge-$name")/m.fq" ]; then outputs+=("$name=$(w "real-merge-$name")/m.fq"); fi
done
compared_head "| tool | pairs merged" "same merge as %s (of the pairs either merged)"
"${truth[@]}" real-merge "$data" "${outputs[@]}"

echo
echo "machine: $(nproc) cores; load before: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg);" \
  "$(($(date +%s) - start)) s"
