// Writes a benchmark data set: 2 x 150 read pairs sampled from a genome, with an Illumina-like
// error and quality model, adapter read-through, exact and near duplicates and a few
// low-complexity pairs. The same arguments always give the same bytes.
//
//   make_reads PAIRS OUTDIR [GENOME.fa]
//
// OUTDIR gets r_1.fq, r_2.fq (the pairs), adapters.fa (the two TruSeq adapters) and
// genome.fa when no genome is given (a simulated 12 Mb one, so that 5 million pairs stay near
// 100x coverage). The mix, per pair: about 10 % inserts shorter than a read (both reads run
// into the adapters), about 40 % overlapping inserts of 150 to 290 bases, the rest 300 to 600;
// 17 % are copies of an earlier fragment, half of them exact copies of its reads, half
// sequenced again with fresh errors (near duplicates); 0.2 % are low-complexity.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {
constexpr int kReadLen = 150;
constexpr size_t kGenomeLen = 12'000'000;
// Read 1 runs into the index adapter, read 2 into the universal one; past them the flow cell
// gives poly-A.
const std::string kAdapter1 = "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACATCACGATCTCGTATGCCGTCTTCTGCTTG";
const std::string kAdapter2 = "AGATCGGAAGAGCGTCGTGTAGGGAAAGAGTGTAGATCTCGGTGGTCGCCGTATCATT";

// splitmix64: small, fast and the same on every platform (std distributions are not).
struct rng_t {
  uint64_t s;
  explicit rng_t(uint64_t seed) : s(seed) {}
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
  double unit() { return (next() >> 11) * 0x1.0p-53; }
};

char complement(char c) {
  switch (c) {
    case 'A':
      return 'T';
    case 'C':
      return 'G';
    case 'G':
      return 'C';
    case 'T':
      return 'A';
    default:
      return 'N';
  }
}

std::string reverse_complement(const std::string& s) {
  std::string rc(s.rbegin(), s.rend());
  for (char& c : rc) c = complement(c);
  return rc;
}

// A random genome with some repeat structure: 300 copies of 1-5 kb elements, each copy 1 %
// diverged, so that k-mer counts and duplicate candidates are not all unique.
std::string simulated_genome() {
  rng_t rng(20261222);
  std::string g(kGenomeLen, 'A');
  for (char& c : g) c = "ACGT"[rng.below(4)];
  std::vector<std::string> elements;
  for (int e = 0; e < 20; ++e) {
    const size_t len = 1000 + rng.below(4000);
    const size_t at = rng.below(kGenomeLen - len);
    elements.push_back(g.substr(at, len));
  }
  for (int copy = 0; copy < 300; ++copy) {
    std::string el = elements[rng.below(elements.size())];
    for (char& c : el)
      if (rng.below(100) == 0) c = "ACGT"[rng.below(4)];
    const size_t at = rng.below(kGenomeLen - el.size());
    g.replace(at, el.size(), el);
  }
  return g;
}

std::string read_fasta(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (!f) {
    std::fprintf(stderr, "cannot open genome %s\n", path);
    std::exit(1);
  }
  std::string g;
  char line[1 << 16];
  while (std::fgets(line, sizeof line, f)) {
    if (line[0] == '>') continue;
    for (char* p = line; *p; ++p) {
      const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
      if (c == 'A' || c == 'C' || c == 'G' || c == 'T') g.push_back(c);
    }
  }
  std::fclose(f);
  return g;
}

struct fragment_t {
  size_t start;
  int len;
  bool reverse;
  uint64_t error_seed;  // the sequencing errors of the original reads
};

// Sequences one read of a fragment: bases with substitution errors drawn from the qualities,
// which fall along the read (more for read 2), and in about one read in eight a tail of Q2.
void sequence_read(const std::string& template_bases, bool second, rng_t& rng, std::string& seq,
                   std::string& qual) {
  seq.assign(template_bases, 0, kReadLen);
  qual.assign(kReadLen, 'I');
  const double start_q = second ? 35.0 : 37.0, end_q = second ? 24.0 : 30.0;
  int tail = 0;
  if (rng.below(8) == 0) tail = 3 + static_cast<int>(rng.below(45));
  for (int i = 0; i < kReadLen; ++i) {
    const double mean = start_q + (end_q - start_q) * (i * i) / double(kReadLen * kReadLen);
    int q = static_cast<int>(mean + (rng.unit() + rng.unit() + rng.unit() - 1.5) * 8.0);
    if (rng.below(50) == 0) q -= 15;  // an occasional dip, as in real runs
    q = std::clamp(q, 2, 41);
    if (i >= kReadLen - tail) q = 2;
    if (rng.unit() < std::pow(10.0, -q / 10.0)) {
      if (q <= 2 && rng.below(4) == 0) {
        seq[i] = 'N';
      } else {
        char other;
        do other = "ACGT"[rng.below(4)];
        while (other == seq[i]);
        seq[i] = other;
      }
    }
    qual[i] = static_cast<char>(33 + q);
  }
}

void add_record(std::string& out, size_t id, int mate, const std::string& seq,
                const std::string& qual) {
  out += "@SIM:1:FCB:1:";
  out += std::to_string(1101 + id / 1000000);
  out += ':';
  out += std::to_string(id % 1000000 + 1);
  out += mate == 1 ? " 1:N:0:ATCACG\n" : " 2:N:0:ATCACG\n";
  out += seq;
  out += "\n+\n";
  out += qual;
  out += '\n';
}

std::string low_complexity_read(rng_t& rng) {
  static const char* kUnits[] = {"A", "G", "T", "AC", "TG", "CA", "AAT"};
  const std::string unit = kUnits[rng.below(std::size(kUnits))];
  std::string s;
  while (s.size() < kReadLen) s += unit;
  s.resize(kReadLen);
  return s;
}

void write_all(FILE* f, const std::string& text, const std::string& name) {
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
    std::fprintf(stderr, "write to %s failed\n", name.c_str());
    std::exit(1);
  }
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: make_reads PAIRS OUTDIR [GENOME.fa]\n");
    return 1;
  }
  const long long pairs = std::atoll(argv[1]);
  if (pairs <= 0) {
    std::fprintf(stderr, "PAIRS must be a positive number, got %s\n", argv[1]);
    return 1;
  }
  const std::string dir = argv[2];
  std::filesystem::create_directories(dir);
  std::string genome = argc == 4 ? read_fasta(argv[3]) : simulated_genome();
  if (genome.size() < 10'000) {
    std::fprintf(stderr, "the genome is too short (%zu bases)\n", genome.size());
    return 1;
  }
  if (argc == 3) {
    FILE* g = std::fopen((dir + "/genome.fa").c_str(), "w");
    if (!g) return 1;
    std::string text = ">simulated\n";
    for (size_t i = 0; i < genome.size(); i += 80) text += genome.substr(i, 80) + "\n";
    write_all(g, text, "genome.fa");
    std::fclose(g);
  }
  {
    FILE* a = std::fopen((dir + "/adapters.fa").c_str(), "w");
    if (!a) return 1;
    write_all(a,
              ">TruSeq_Adapter_Index_1\n" + kAdapter1 + "\n>TruSeq_Universal_Adapter_rc\n" +
                  kAdapter2 + "\n",
              "adapters.fa");
    std::fclose(a);
  }
  const std::string name1 = dir + "/r_1.fq", name2 = dir + "/r_2.fq";
  FILE* out1 = std::fopen(name1.c_str(), "w");
  FILE* out2 = std::fopen(name2.c_str(), "w");
  if (!out1 || !out2) {
    std::fprintf(stderr, "cannot write into %s\n", dir.c_str());
    return 1;
  }
  rng_t rng(static_cast<uint64_t>(pairs) * 7919 + 11);
  std::vector<fragment_t> originals;
  originals.reserve(static_cast<size_t>(pairs));
  std::string text1, text2, frag, seq1, qual1, seq2, qual2;
  for (long long id = 0; id < pairs; ++id) {
    const double kind = rng.unit();
    if (kind < 0.002) {  // low complexity
      sequence_read(low_complexity_read(rng), false, rng, seq1, qual1);
      sequence_read(low_complexity_read(rng), true, rng, seq2, qual2);
    } else {
      fragment_t f;
      uint64_t error_seed = rng.next();
      if (kind < 0.172 && !originals.empty()) {
        // A copy of a recent fragment (PCR duplicates end up anywhere, but nearby is common).
        const size_t back = std::min<size_t>(originals.size(), 200000);
        f = originals[originals.size() - 1 - rng.below(back)];
        if (rng.below(2) == 0) error_seed = f.error_seed;  // exact copy of its reads
      } else {
        const double size_kind = rng.unit();
        if (size_kind < 0.10)
          f.len = 40 + static_cast<int>(rng.below(kReadLen - 40));
        else if (size_kind < 0.50)
          f.len = kReadLen + static_cast<int>(rng.below(141));
        else
          f.len = 300 + static_cast<int>(rng.below(301));
        f.start = rng.below(genome.size() - f.len);
        f.reverse = rng.below(2) == 1;
        f.error_seed = error_seed;
        originals.push_back(f);
      }
      frag.assign(genome, f.start, f.len);
      if (f.reverse) frag = reverse_complement(frag);
      rng_t errors(error_seed);
      std::string t1 = frag + kAdapter1, t2 = reverse_complement(frag) + kAdapter2;
      t1.resize(std::max<size_t>(t1.size(), kReadLen), 'A');
      t2.resize(std::max<size_t>(t2.size(), kReadLen), 'A');
      sequence_read(t1, false, errors, seq1, qual1);
      sequence_read(t2, true, errors, seq2, qual2);
    }
    add_record(text1, static_cast<size_t>(id), 1, seq1, qual1);
    add_record(text2, static_cast<size_t>(id), 2, seq2, qual2);
    if (text1.size() > (1 << 24)) {
      write_all(out1, text1, name1);
      write_all(out2, text2, name2);
      text1.clear();
      text2.clear();
    }
  }
  write_all(out1, text1, name1);
  write_all(out2, text2, name2);
  if (std::fclose(out1) != 0 || std::fclose(out2) != 0) {
    std::fprintf(stderr, "closing the outputs in %s failed\n", dir.c_str());
    return 1;
  }
  return 0;
}
