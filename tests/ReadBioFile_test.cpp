#include "read_bio_file.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {
using Rec = test_util::fq_rec;

std::vector<Rec> read_fastq(const std::string& text) {
  std::istringstream in(text);
  std::vector<Rec> out;
  for (fq_iterator it(in), end; it != end; ++it) out.push_back({it->name, it->seq, it->qual});
  return out;
}

struct FastqCase {
  const char* what;
  std::string text;
  std::vector<Rec> records;
  bio::fastq_end end_state;
};

TEST(FastqIterator, ToleranceRulesAndMalformedRecords) {
  const FastqCase cases[] = {
      {"empty file", "", {}, bio::fastq_end::eof},
      {"no header at all", "ACGT\n+\nIIII\n", {}, bio::fastq_end::eof},
      {"lines before the first header are skipped",
       "\n# comment\n@r1\nAC\n+\nII\n",
       {{"r1", "AC", "II"}},
       bio::fastq_end::eof},
      {"windows line ends",
       "@r1 x\r\nACGT\r\n+\r\nIIII\r\n@r2\r\nA\r\n+\r\n#\r\n",
       {{"r1 x", "ACGT", "IIII"}, {"r2", "A", "#"}},
       bio::fastq_end::eof},
      {"wrapped sequence and quality",
       "@r1\nAC\nGT\nA\n+r1\nIII\nII\n@r2\nC\n+\nI\n",
       {{"r1", "ACGTA", "IIIII"}, {"r2", "C", "I"}},
       bio::fastq_end::eof},
      {"quality line beginning with @ that fits",
       "@r1\nACGT\n+\n@III\n@r2\nA\n+\nI",
       {{"r1", "ACGT", "@III"}, {"r2", "A", "I"}},
       bio::fastq_end::eof},
      {"blank lines between lines and records",
       "@r1\n\nAC\n\n+\n\nII\n\n\n@r2\nG\n+\nI\n\n",
       {{"r1", "AC", "II"}, {"r2", "G", "I"}},
       bio::fastq_end::eof},
      {"header as the last line",
       "@r1\nAC\n+\nII\n@last",
       {{"r1", "AC", "II"}, {"last", "", ""}},
       bio::fastq_end::eof},
      {"name keeps blanks and stops at a NUL",
       std::string("@a b\0c\nA\n+\nI\n", 13),
       {{"a b", "A", "I"}},
       bio::fastq_end::eof},
      {"quality one short, then a header",
       "@r1\nAC\n+\nII\n@r2\nACG\n+\nII\n@r3\nA\n+\nI\n",
       {{"r1", "AC", "II"}},
       bio::fastq_end::bad_length},
      {"truncated last record",
       "@r1\nAC\n+\nII\n@r2\nACGT\n+\nII",
       {{"r1", "AC", "II"}},
       bio::fastq_end::bad_length},
      {"letters of either case, N and the gap signs; qualities 33 to 126",
       "@r1\nacgtNn.-*XZ\n+\n!~IIIIIIIII\n",
       {{"r1", "acgtNn.-*XZ", "!~IIIIIIIII"}},
       bio::fastq_end::eof},
      {"record without a plus line: the next header is read as sequence",
       "@r1\nAC\nII\n@r2\nAC\n+\nII\n",
       {},
       bio::fastq_end::bad_base},
      {"garbage where a header must be",
       "@r1\nAC\n+\nII\nXYZ\n@r2\nA\n+\nI\n",
       {},
       bio::fastq_end::bad_header},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    std::vector<Rec> got;
    fq_iterator it(in), end;
    for (; it != end; ++it) got.push_back({it->name, it->seq, it->qual});
    EXPECT_EQ(got, c.records) << c.what;
    EXPECT_EQ(it.end_state(), c.end_state) << c.what;
  }
}

TEST(FastqIterator, EveryByteInSequenceAndQualityIsJudgedByTheRule) {
  for (int b = 0; b < 256; ++b) {
    if (b == '\n') continue;  // ends the line: not a byte of it
    const char c = static_cast<char>(b);
    const bool base_ok =
        (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '.' || b == '-' || b == '*';
    const bool qual_ok = b >= 33 && b <= 126;
    for (const bool in_quality : {false, true}) {
      const std::string text = in_quality ? std::string("@r\nACG\n+\nI") + c + "I\n"
                                          : std::string("@r\nA") + c + "C\n+\nIII\n";
      std::istringstream in(text);
      fq_iterator it(in), end;
      const bool ok = in_quality ? qual_ok : base_ok;
      EXPECT_EQ(it != end, ok) << "byte " << b << (in_quality ? " in the quality" : "");
      if (ok) continue;
      EXPECT_EQ(it.end_state(), in_quality ? bio::fastq_end::bad_qual : bio::fastq_end::bad_base)
          << "byte " << b;
      EXPECT_EQ(it.bad_byte(), b) << "byte " << b;
    }
  }
}

TEST(FastqIterator, LongLinesAcrossBlockBoundaries) {
  // Records far longer than one read block, and enough of them to refill many times.
  std::string text, seq(3 << 20, 'A'), qual(3 << 20, 'I');
  seq[12345] = 'C';
  text += "@big\n" + seq + "\n+\n" + qual + "\n";
  for (int i = 0; i < 20000; ++i) text += "@r" + std::to_string(i) + "\nACGTACGT\n+\nIIIIIIII\n";
  const auto recs = read_fastq(text);
  ASSERT_EQ(recs.size(), 20001u);
  EXPECT_EQ(recs[0].seq, seq);
  EXPECT_EQ(recs[20000].name, "r19999");
}

TEST(FastaIterator, JoinsLinesSkipsCommentsAndKeepsEmptyRecords) {
  std::istringstream in(">v1 desc\r\nACG\n;comment\nTT\n\n>v2\n>v3\nGG");
  std::vector<std::pair<std::string, std::string>> got;
  for (fa_iterator it(in), end; it != end; ++it) got.emplace_back(it->name, it->seq);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"v1 desc", "ACGTT"}, {"v2", ""}, {"v3", "GG"}};
  EXPECT_EQ(got, want);
}

TEST(Iterators, FailedStreamIsEndAtOnce) {
  std::ifstream missing("does/not/exist.fq");
  EXPECT_TRUE(fq_iterator(missing) == fq_iterator());
  std::ifstream missing_fa("does/not/exist.fa");
  EXPECT_TRUE(fa_iterator(missing_fa) == fa_iterator());
}

TEST(Loaders, BatchesOfLimitAndAppendAfterExisting) {
  std::string text;
  for (int i = 0; i < 25; ++i) text += "@r" + std::to_string(i) + "\nAC\n+\nII\n";
  std::istringstream in(text);
  fq_iterator it(in);
  fq_batch batch;
  std::vector<size_t> sizes;
  while (it != fq_iterator()) {
    batch.clear();
    add_fq_reads(batch, 10, it, fq_iterator());
    sizes.push_back(batch.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));
  EXPECT_EQ(batch[4].name, "r24");

  std::istringstream in20(text.substr(0, text.find("@r20")));
  fq_iterator it20(in20);
  seq_batch seqs;
  seqs.push_back("kept");
  add_fq_reads_only(seqs, 10, it20, fq_iterator());
  add_fq_reads_only(seqs, 10, it20, fq_iterator());
  EXPECT_EQ(seqs.size(), 21u);
  EXPECT_EQ(seqs[0], "kept");
  EXPECT_TRUE(it20 == fq_iterator());  // a multiple of the limit ends with a full batch

  std::istringstream fa(">a\nAC\n;note\nGT\n>b\n");
  fa_iterator fit(fa);
  seq_batch vectors;
  add_fa_reads_only(vectors, 2147483647, fit, fa_iterator());
  ASSERT_EQ(vectors.size(), 2u);
  EXPECT_EQ(vectors[0], "ACGT");
  EXPECT_EQ(vectors[1], "");
}

// Loading in batches splits the records in the plain four-line layout on several threads and
// reads every other layout line by line; both must give exactly what the iterator gives one
// record at a time: the same records, the same end and the same error details.
struct LoadOutcome {
  std::vector<Rec> records;
  bio::fastq_end end_state;
  int64_t delivered;
  size_t bad_seq, bad_qual;
  unsigned char bad_byte;
  friend bool operator==(const LoadOutcome&, const LoadOutcome&) = default;
};

// The error details count only for the errors that report them.
LoadOutcome outcome_of(const fq_iterator& it, std::vector<Rec> records) {
  using bio::fastq_end;
  const fastq_end e = it.end_state();
  const bool lengths = e == fastq_end::bad_length || e == fastq_end::bad_header;
  const bool byte = e == fastq_end::bad_base || e == fastq_end::bad_qual;
  return {std::move(records),
          e,
          it.records_delivered(),
          lengths ? it.bad_seq_length() : 0,
          lengths ? it.bad_qual_length() : 0,
          byte ? it.bad_byte() : static_cast<unsigned char>(0)};
}

// Thousands of records of 2 x 150 in the plain layout, with an odd one (the kinds below) at
// each position of odd_at.
std::string mixed_fastq(const std::vector<std::pair<int, std::string>>& odd_at, int n) {
  std::mt19937 rng(7);
  std::string text;
  size_t next_odd = 0;
  for (int i = 0; i < n; ++i) {
    std::string seq(150, 'A'), qual(150, 'I');
    for (char& c : seq) c = "ACGTN"[rng() % 5];
    for (char& c : qual) c = static_cast<char>(35 + rng() % 40);
    const std::string name = "SIM:" + std::to_string(i) + " 1:N:0";
    const std::string kind = next_odd < odd_at.size() && odd_at[next_odd].first == i
                                 ? odd_at[next_odd++].second
                                 : "plain";
    if (kind == "plain")
      text += "@" + name + "\n" + seq + "\n+\n" + qual + "\n";
    else if (kind == "crlf")
      text += "@" + name + "\r\n" + seq + "\r\n+\r\n" + qual + "\r\n";
    else if (kind == "two cr")
      text += "@" + name + "\r\r\n" + seq + "\n+\n" + qual + "\n";
    else if (kind == "nul")
      text += "@" + name + std::string(1, '\0') + "tail\n" + seq + "\n+\n" + qual + "\n";
    else if (kind == "at quality")
      text += "@" + name + "\n" + seq + "\n+" + name + "\n@" + qual.substr(1) + "\n";
    else if (kind == "wrapped")
      text += "@" + name + "\n" + seq.substr(0, 60) + "\n" + seq.substr(60) + "\n+\n" +
              qual.substr(0, 70) + "\n" + qual.substr(70) + "\n";
    else if (kind == "blank lines")
      text += "\n@" + name + "\n\n" + seq + "\n+\n" + qual + "\n\n";
    else if (kind == "empty sequence")
      text += "@" + name + "\n\n+\n\n";
    else if (kind == "bad base")
      text += "@" + name + "\n" + seq.substr(0, 99) + "@" + seq.substr(100) + "\n+\n" + qual + "\n";
    else if (kind == "bad quality")
      text += "@" + name + "\n" + seq + "\n+\n" + qual.substr(0, 149) + " \n";
    else if (kind == "short quality")
      text += "@" + name + "\n" + seq + "\n+\n" + qual.substr(1) + "\n";
    else if (kind == "no header after")
      text += "@" + name + "\n" + seq + "\n+\n" + qual + "\nXYZ\n";
    else if (kind == "header last")
      text += "@" + name;
    else if (kind == "long header last")
      text += "@" + name + std::string(1 << 20, 'x');
    else if (kind == "no final newline")
      text += "@" + name + "\n" + seq + "\n+\n" + qual;
    else
      ADD_FAILURE() << "no kind " << kind;
  }
  return text;
}

TEST(Loaders, BatchesEqualTheIteratorWhateverTheLayoutThreadsAndLimit) {
  const int n = 12000;  // about 4 MB: windows of many chunks, records across windows
  const std::vector<std::pair<std::string, std::vector<std::pair<int, std::string>>>> inputs = {
      {"plain layout only", {}},
      {"line ends and names that the rules read alike",
       {{1, "crlf"},
        {2, "two cr"},
        {700, "nul"},
        {5000, "at quality"},
        {9000, "crlf"},
        {n - 1, "no final newline"}}},
      {"other layouts among plain records",
       {{0, "wrapped"},
        {1, "wrapped"},
        {3001, "blank lines"},
        {3002, "empty sequence"},
        {10000, "wrapped"},
        {n - 1, "header last"}}},
      {"a last line longer than a thread's share, without a newline",
       {{n - 1, "long header last"}}},
      {"a bad base deep in the file", {{4000, "wrapped"}, {11001, "bad base"}}},
      {"a bad quality byte", {{8191, "bad quality"}}},
      {"a short quality", {{11500, "short quality"}}},
      {"a line that is no header", {{2, "no header after"}}},
  };
  for (const auto& [what, odd] : inputs) {
    const std::string text = mixed_fastq(odd, n);
    std::istringstream ref_in(text);
    fq_iterator ref(ref_in), end;
    std::vector<Rec> want;
    for (; ref != end; ++ref) want.push_back({ref->name, ref->seq, ref->qual});
    const LoadOutcome expected = outcome_of(ref, want);
    for (const int threads : {1, 3, 8}) {
      omp_set_num_threads(threads);
      for (const int limit : {1, 7, 1000, 250000}) {
        std::istringstream in(text);
        fq_iterator it(in);
        fq_batch batch;
        std::vector<Rec> got;
        while (it != end) {
          batch.clear();
          add_fq_reads(batch, limit, it, end);
          ASSERT_LE(batch.size(), static_cast<size_t>(limit));
          for (const auto& r : batch) got.push_back({r.name, r.seq, r.qual});
        }
        EXPECT_TRUE(outcome_of(it, got) == expected)
            << what << ", " << threads << " threads, limit " << limit << ": " << got.size()
            << " records against " << want.size();

        std::istringstream seq_in(text);
        fq_iterator seq_it(seq_in);
        seq_batch seqs;
        size_t i = 0;
        bool same = true;
        while (seq_it != end) {
          seqs.clear();
          add_fq_reads_only(seqs, limit, seq_it, end);
          for (const auto& s : seqs) same = same && i < want.size() && s == want[i++].seq;
        }
        EXPECT_TRUE(same && i == want.size() && seq_it.end_state() == expected.end_state &&
                    seq_it.records_delivered() == expected.delivered)
            << what << ", sequences only, " << threads << " threads, limit " << limit;
      }
    }
  }
  omp_set_num_threads(omp_get_num_procs());
}

class CheckedIo : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  test_util::temp_dir dir;
};

TEST_F(CheckedIo, SourceStopsOnMalformedRecordNamingFileAndRecord) {
  const std::string path = test_util::data_file("quality-one-short.fq");
  fq_batch batch;
  EXPECT_STOPS_WITH(
      {
        orv::fastq_source src(path);
        src.load(batch, 10);
      },
      "malformed FASTQ record 2 in .*quality-one-short.fq: quality length 3 differs from sequence "
      "length 4");
  const std::string junk = test_util::data_file("junk-after-record.fq");
  EXPECT_STOPS_WITH(orv::fastq_source src(junk),
                    "malformed FASTQ record 1 in .*junk-after-record.fq");
}

// Damage that the tolerant layout rules would otherwise read as plausible records.
struct DamageCase {
  const char* what;
  std::string text;
  const char* message;
};

TEST_F(CheckedIo, SourceStopsOnDamagedRecordsNamingFileRecordAndByte) {
  const std::string good = "@r1\nACGT\n+\nIIII\n";
  const DamageCase cases[] = {
      {"a plus line corrupted to '-' joins two records", good + "@r2\nACGT\n-\nIIII\n" + good,
       "malformed FASTQ record 2 in .*in.fq: byte 64 \\('@'\\) in the sequence"},
      {"sequence and quality lines swapped", good + "@r2\n#5<?\n+\nACGT\n",
       "malformed FASTQ record 2 in .*in.fq: byte 35 \\('#'\\) in the sequence"},
      {"a byte above 127 in the sequence", "@r1\nAC\xc8T\n+\nIIII\n",
       "malformed FASTQ record 1 in .*in.fq: byte 200 in the sequence"},
      {"a carriage return inside a sequence line", "@r1\nAC\rGT\n+\nIIIII\n",
       "malformed FASTQ record 1 in .*in.fq: byte 13 in the sequence"},
      {"a blank in a wrapped sequence", "@r1\nAC\nG T\n+\nIIIII\n",
       "malformed FASTQ record 1 in .*in.fq: byte 32 in the sequence"},
      {"a quality byte above 127", good + "@r2\nACGT\n+\nII\xc8I\n",
       "malformed FASTQ record 2 in .*in.fq: quality byte 200 outside 33..126"},
      {"a blank in the quality", "@r1\nACGT\n+\nII I\n",
       "malformed FASTQ record 1 in .*in.fq: quality byte 32 outside 33..126"},
      {"DEL in the quality", "@r1\nACGT\n+\nIII\x7f\n",
       "malformed FASTQ record 1 in .*in.fq: quality byte 127 outside 33..126"},
      {"a FASTA file", ">v1\nACGT\n>v2\nGG\n", "\\[EXIT\\]: .*in.fq holds no FASTQ record"},
      {"NUL bytes", std::string(100000, '\0'), "\\[EXIT\\]: .*in.fq holds no FASTQ record"},
      {"blank lines only", "\n\n\r\n", "\\[EXIT\\]: .*in.fq holds no FASTQ record"},
  };
  for (const auto& c : cases) {
    dir.write("in.fq", c.text);
    const std::string path = dir.file("in.fq");
    EXPECT_STOPS_WITH(
        {
          orv::fastq_source src(path);
          fq_batch batch;
          while (!src.at_end()) src.load(batch, 10);
        },
        c.message)
        << c.what;
  }
  // Empty is not damaged: a task may well have written nothing.
  dir.write("empty.fq", "");
  orv::fastq_source empty(dir.file("empty.fq"));
  EXPECT_TRUE(empty.at_end());
}

TEST(FastqIterator, JunkBeforeTheFirstRecordIsNotHeld) {
  // 64 MiB without a newline, made on the fly, before a record: the reader keeps its one
  // block instead of growing it to hold the junk as a line.
  class junk_then_record : public std::streambuf {
   public:
    junk_then_record() : block_(1 << 16, '\0') {}
    size_t peak_request = 0;

   protected:
    int_type underflow() override {
      if (served_ < kJunk) {
        served_ += block_.size();
        setg(block_.data(), block_.data(), block_.data() + block_.size());
        return traits_type::to_int_type(block_[0]);
      }
      if (tail_done_) return traits_type::eof();
      tail_done_ = true;
      setg(tail_.data(), tail_.data(), tail_.data() + tail_.size());
      return traits_type::to_int_type(tail_[0]);
    }
    std::streamsize xsgetn(char* s, std::streamsize n) override {
      peak_request = std::max(peak_request, static_cast<size_t>(n));
      return std::streambuf::xsgetn(s, n);
    }

   private:
    const size_t kJunk = size_t{64} << 20;
    std::string block_, tail_ = "\n@r1\nACGT\n+\nIIII\n";
    size_t served_ = 0;
    bool tail_done_ = false;
  } source;
  std::istream in(&source);
  fq_iterator it(in), end;
  ASSERT_TRUE(it != end);
  EXPECT_EQ(it->seq, "ACGT");
  EXPECT_LE(source.peak_request, size_t{2} << 20) << "the read buffer grew for the junk";
}

TEST_F(CheckedIo, SourceStopsOnUnreadableInputs) {
  const std::string missing = dir.file("missing.fq");
  EXPECT_STOPS_WITH(orv::fastq_source src(missing),
                    "\\[WARNING\\] opening file: .*missing.fq failed!\n\n\\[EXIT\\]: cannot open "
                    "input file .*missing.fq: No such file or directory\n");
  const std::string fifo = dir.file("pipe.fq");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_STOPS_WITH(orv::fastq_source src(fifo), "pipe.fq is not a regular file");
  EXPECT_STOPS_WITH(orv::fastq_source src(dir.path()), "is not a regular file");
}

TEST_F(CheckedIo, PairSourceStopsWhereTheFilesDiverge) {
  const std::string f1 = test_util::data_file("unequal_1.fq");
  const std::string f2 = test_util::data_file("unequal_2.fq");
  // The shorter file is found both inside a batch and exactly at a batch boundary.
  for (int limit : {10, 2}) {
    EXPECT_STOPS_WITH(
        {
          orv::fastq_pair_source pair(f1, f2);
          fq_batch batch;
          while (!pair.at_end()) pair.load(batch, batch, limit);
        },
        "paired files .*unequal_1.fq and .*unequal_2.fq hold different numbers of records: "
        ".*unequal_2.fq ends after record 2 while .*unequal_1.fq goes on")
        << "limit " << limit;
  }
  orv::fastq_pair_source pair(f1, f1);
  fq_batch batch;
  EXPECT_EQ(pair.load(batch, batch, 2), 2);
  EXPECT_EQ(pair.load(batch, batch, 2), 1);
  EXPECT_TRUE(pair.at_end());
  ASSERT_EQ(batch.size(), 6u);
  EXPECT_EQ(batch[0].name, "r0");
  EXPECT_EQ(batch[2].name, "r0");  // element i and element P + i are mates
}

TEST_F(CheckedIo, OutputWritesRecordsAndStopsOnFailure) {
  {
    orv::output_file out;
    out.open(dir.file("o.fq"), {});
    out.add(fq_record{"r1 x", "ACGT", "IIII"});
    out.write("@r2\nA\n+\nI\n");
    out.close();
    out.open(dir.file("o.fq"), {}, true);
    out.add("r3", "G", "#");
  }
  EXPECT_EQ(dir.read("o.fq"), "@r1 x\nACGT\n+\nIIII\n@r2\nA\n+\nI\n@r3\nG\n+\n#\n");
  const std::string unwritable = dir.file("no/such/dir/o.fq");
  EXPECT_STOPS_WITH(
      {
        orv::output_file out;
        out.open(unwritable, {});
      },
      "cannot open output file .*no/such/dir/o.fq: No such file or directory\n");
  if (std::ifstream("/dev/full").good()) {  // a full disk
    EXPECT_STOPS_WITH(
        {
          orv::output_file out;
          out.open("/dev/full", {});
          out.add("r", "A", "I");
          out.close();
        },
        "cannot (write|close) output file /dev/full");
  }
}

// ---- gzip ----

// n records of 100 random bases, long enough together to cross the reader's blocks.
std::vector<Rec> random_records(size_t n) {
  std::mt19937 rng(7);
  std::vector<Rec> records;
  for (size_t i = 0; i < n; ++i)
    records.push_back({"r" + std::to_string(i) + " x", test_util::random_bases(rng, 100),
                       test_util::random_bases(rng, 100, "#5?I")});
  return records;
}

std::vector<Rec> load_all(const std::string& path) {
  orv::fastq_source src(path);
  fq_batch batch;
  while (!src.at_end()) src.load(batch, 1000);
  std::vector<Rec> out;
  for (const auto& r : batch) out.push_back({r.name, r.seq, r.qual});
  return out;
}

std::string content_of(const std::string& path) {
  orv::input_stream in(path);
  std::string text, block(65536, '\0');
  for (std::streamsize n; (n = in.rdbuf()->sgetn(block.data(), 65536)) > 0;)
    text.append(block.data(), static_cast<size_t>(n));
  return text;
}

void put_le(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// One member with the header fields that flags set (RFC 1952): FEXTRA an extra field as bgzip
// writes it, FNAME a file name, FCOMMENT a comment, FHCRC the header CRC (its bits flipped by
// hcrc_flip); any other bit of flags is set as it is.
std::string gzip_member(const std::string& text, uint8_t flags, uint16_t hcrc_flip = 0) {
  std::string m = "\x1f\x8b\x08";
  m += static_cast<char>(flags);
  put_le(m, 0, 4);                  // no time
  m += std::string("\x00\x03", 2);  // XFL, OS
  if (flags & 4)
    m += std::string(
        "\x06\x00"
        "BC\x02\x00\x00\x00",
        8);
  if (flags & 8) m += std::string("x.fq\0", 5);
  if (flags & 16) m += std::string("c\0", 2);
  if (flags & 2) put_le(m, (libdeflate_crc32(0, m.data(), m.size()) & 0xffff) ^ hcrc_flip, 2);
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::string raw(libdeflate_deflate_compress_bound(c, text.size()), '\0');
  raw.resize(libdeflate_deflate_compress(c, text.data(), text.size(), raw.data(), raw.size()));
  libdeflate_free_compressor(c);
  m += raw;
  put_le(m, libdeflate_crc32(0, text.data(), text.size()), 4);
  put_le(m, static_cast<uint32_t>(text.size()), 4);
  return m;
}
std::string member_with_header_fields(const std::string& text) {
  return gzip_member(text, 4 | 8 | 16);
}

TEST(GzipInput, ReadsTheWholeContentWhateverTheMembers) {
  test_util::temp_dir dir;
  const std::vector<Rec> records = random_records(15000);  // about 3.3 MB
  const std::string text = test_util::fastq(records);
  const struct {
    const char* what;
    std::string data;
  } cases[] = {
      {"one member", test_util::gzip_of(text)},
      {"members cut inside records", test_util::gzip_of(text, 100003)},
      {"members of a few bytes",
       test_util::gzip_of(text.substr(0, 3000), 7) + test_util::gzip_of(text.substr(3000))},
      {"an empty member between two", test_util::gzip_of(text.substr(0, 1000)) +
                                          test_util::gzip_of("") +
                                          test_util::gzip_of(text.substr(1000))},
      {"header with extra field, name and comment", member_with_header_fields(text)},
  };
  for (const auto& c : cases) {
    dir.write("in.fq", c.data);  // told by its content, not by its name
    EXPECT_EQ(content_of(dir.file("in.fq")), text) << c.what;
    EXPECT_EQ(load_all(dir.file("in.fq")), records) << c.what;
  }
  dir.write("plain.fq", text);
  EXPECT_EQ(content_of(dir.file("plain.fq")), text);
  dir.write("v.fa.gz", test_util::gzip_of(">v0\nACGT\n;c\nGG\n>v1\n", 5));
  orv::input_stream fa(dir.file("v.fa.gz"));
  seq_batch vectors;
  fa_iterator it(fa);
  add_fa_reads_only(vectors, 10, it, fa_iterator());
  ASSERT_EQ(vectors.size(), 2u);
  EXPECT_EQ(vectors[0], "ACGTGG");
}

// A plain file of 64 MiB or more is read in pieces at their offsets on the worker threads:
// large requests, a request that runs past the end, and the batch loaders must all see the
// file's bytes in order.
TEST(PlainInput, LargeFileReadInParallelPiecesGivesItsBytesInOrder) {
  test_util::temp_dir dir;
  const std::vector<Rec> records = random_records(330000);  // about 71 MB
  const std::string text = test_util::fastq(records);
  ASSERT_GT(text.size(), size_t{64} << 20);
  dir.write("big.fq", text);
  omp_set_num_threads(4);
  {
    orv::input_stream in(dir.file("big.fq"));
    std::string got, block((size_t{8} << 20) + 12345, '\0');  // pieces and a part-piece
    const auto want = static_cast<std::streamsize>(block.size());
    for (std::streamsize n; (n = in.rdbuf()->sgetn(block.data(), want)) > 0;)
      got.append(block.data(), static_cast<size_t>(n));
    EXPECT_FALSE(in.read_failed());
    EXPECT_TRUE(got == text);
  }
  EXPECT_EQ(load_all(dir.file("big.fq")), records);
}

TEST_F(CheckedIo, DamagedGzipStopsNamingTheFileAndWhatIsWrong) {
  const std::string text = test_util::fastq(random_records(200));
  const std::string gz = test_util::gzip_of(text, 5000);
  auto flipped = [&gz](size_t at) {
    std::string d = gz;
    d[at] = static_cast<char>(d[at] ^ 0x55);
    return d;
  };
  const std::string truncated = "gzip data ends before the end of a member";
  const std::string checksum = "corrupt gzip data \\(a member's CRC-32 or length check fails\\)";
  const std::string garbage =
      "bytes after the last gzip member are not gzip data \\(trailing garbage\\)";
  const struct {
    const char* what;
    std::string data;
    std::string message;
  } cases[] = {
      {"cut inside a member", gz.substr(0, gz.size() / 2), truncated},
      {"cut inside the last trailer", gz.substr(0, gz.size() - 3), truncated},
      {"only a header", gz.substr(0, 10), truncated},
      {"a damaged deflate stream", flipped(100), "corrupt gzip data"},
      {"a wrong CRC-32", flipped(gz.size() - 8), checksum},
      {"a wrong length", flipped(gz.size() - 1), checksum},
      {"text after the last member", gz + "@r\nA\n+\nI\n", garbage},
      {"zero bytes after the last member", gz + std::string(4, '\0'), garbage},
      {"one byte after the last member", gz + "\x1f", garbage},
  };
  for (const auto& c : cases) {
    dir.write("bad.fq.gz", c.data);
    const std::string path = dir.file("bad.fq.gz");
    EXPECT_STOPS_WITH(load_all(path), "\\[EXIT\\]: .*bad.fq.gz: " + c.message) << c.what;
  }
}

// A header CRC (FHCRC) is checked, not taken for the member's CRC-32; a reserved flag, which
// may mean a field this reader does not know, refuses the file.
TEST_F(CheckedIo, GzipHeaderCrcIsCheckedAndReservedFlagsRefused) {
  const std::vector<Rec> records = random_records(300);
  const std::string text = test_util::fastq(records);
  const std::string first = text.substr(0, 10000), rest = text.substr(10000);
  const struct {
    const char* what;
    std::string data;
  } good[] = {
      {"a header CRC", gzip_member(text, 2)},
      {"a header CRC over extra field, name and comment", gzip_member(text, 2 | 4 | 8 | 16)},
      {"a header CRC on the second member", gzip_member(first, 0) + gzip_member(rest, 2 | 8)},
      {"a header CRC on both members", gzip_member(first, 2) + gzip_member(rest, 2)},
  };
  for (const auto& c : good) {
    dir.write("in.fq.gz", c.data);
    EXPECT_EQ(load_all(dir.file("in.fq.gz")), records) << c.what;
  }
  std::string cut_name = gzip_member(text, 2 | 8);
  cut_name.resize(12);  // inside the name
  std::string wrong_crc32 = gzip_member(text, 2);
  wrong_crc32[wrong_crc32.size() - 8] ^= 1;
  const std::string hcrc = "corrupt gzip data \\(a member header does not match its header CRC\\)";
  const std::string reserved = "corrupt gzip data \\(a member header sets a reserved flag\\)";
  const struct {
    const char* what;
    std::string data;
    std::string message;
  } bad[] = {
      {"a wrong header CRC", gzip_member(text, 2, 0x0100), hcrc},
      {"a wrong header CRC on the second member",
       gzip_member(first, 2) + gzip_member(rest, 2 | 16, 1), hcrc},
      {"reserved flag bit 5", gzip_member(text, 0x20), reserved},
      {"reserved flag bit 7 with a header CRC", gzip_member(text, 0x80 | 2), reserved},
      {"a reserved flag on the second member", gzip_member(first, 0) + gzip_member(rest, 0x40),
       reserved},
      {"cut inside a header that has a CRC", cut_name, "gzip data ends before the end of a member"},
      {"a header CRC and a wrong CRC-32", wrong_crc32,
       "corrupt gzip data \\(a member's CRC-32 or length check fails\\)"},
  };
  for (const auto& c : bad) {
    dir.write("bad.fq.gz", c.data);
    const std::string path = dir.file("bad.fq.gz");
    EXPECT_STOPS_WITH(load_all(path), "\\[EXIT\\]: .*bad.fq.gz: " + c.message + "\n") << c.what;
  }
}

// What comes before the first record. A byte-order mark is skipped as such; other text is
// skipped, but a record among it whose header lost its "@" stops the reading at that line
// instead of losing the read without a word.
struct FirstRecordCase {
  const char* what;
  std::string text;
  std::vector<std::string> names;  // the records read
  int64_t damaged_line;            // the line of the damaged header, 0 for none
};

std::vector<std::string> names_of(const std::vector<Rec>& records) {
  std::vector<std::string> names;
  for (const auto& r : records) names.push_back(r.name);
  return names;
}

TEST_F(CheckedIo, TextBeforeTheFirstRecord) {
  const std::string bom = "\xEF\xBB\xBF", recs = "@r1\nAC\n+\nII\n@r2\nG\n+\nI\n";
  const std::vector<std::string> both = {"r1", "r2"};
  const std::string long_seq((1 << 20) + 17, 'A'), long_qual(long_seq.size(), 'I');  // past a block
  const FirstRecordCase cases[] = {
      {"a byte-order mark", bom + recs, both, 0},
      {"a byte-order mark, windows line ends", bom + "@r1\r\nAC\r\n+\r\nII\r\n", {"r1"}, 0},
      {"a byte-order mark, then comment lines", bom + "# run 7\n\n" + recs, both, 0},
      {"comment lines", "\n# comment\n" + recs, both, 0},
      {"a quality of another length", "x\nACGT\n+\nIII\n" + recs, both, 0},
      {"a blank in the sequence line", "x\nAC GT\n+\nIIIII\n" + recs, both, 0},
      {"no plus line", "title\nACGT\n-\nIIII\n" + recs, both, 0},
      {"a blank line where the header was", "\nACGT\n+\nIIII\n" + recs, both, 0},
      {"a header without its @", "r0\nACGT\n+\nIIII\n" + recs, {}, 1},
      {"a header without its @ after comment lines, windows line ends",
       "# run 7\n\nr0 x\r\nAC\r\n+\r\nII\r\n" + recs,
       {},
       3},
      {"a byte-order mark, then a header without its @", bom + "r0\nAC\n+\nII\n" + recs, {}, 1},
      {"half a byte-order mark before the header", "\xEF\xBB@r0\nAC\n+\nII\n" + recs, {}, 1},
      {"a damaged record alone, without a final newline", "r0\nAC\n+\nII", {}, 1},
      {"a damaged record longer than a read block",
       "r0\n" + long_seq + "\n+\n" + long_qual + "\n" + recs,
       {},
       1},
      {"a damaged record after a line longer than a read block",
       long_qual + "\nr0\nAC\n+\nII\n" + recs,
       {},
       2},
  };
  const std::vector<std::string> none;
  for (const auto& c : cases) {
    const std::string message = "\\[EXIT\\]: .*in.fq line " + std::to_string(c.damaged_line) +
                                ": a record whose header does not begin with @\n";
    {  // record by record
      std::istringstream in(c.text);
      fq_iterator it(in), end;
      std::vector<std::string> got;
      for (; it != end; ++it) got.push_back(it->name);
      EXPECT_EQ(got, c.names) << c.what;
      EXPECT_EQ(it.end_state(),
                c.damaged_line ? bio::fastq_end::damaged_first_header : bio::fastq_end::eof)
          << c.what;
      EXPECT_EQ(it.damaged_header_line(), c.damaged_line) << c.what;
    }
    for (const int limit : {1, 1000}) {  // in batches
      std::istringstream in(c.text);
      fq_iterator it(in), end;
      fq_batch batch;
      while (it != end) add_fq_reads(batch, limit, it, end);
      std::vector<std::string> got;
      for (const auto& r : batch) got.push_back(r.name);
      EXPECT_EQ(got, c.names) << c.what << ", limit " << limit;
      EXPECT_EQ(it.damaged_header_line(), c.damaged_line) << c.what << ", limit " << limit;
    }
    for (const bool gz : {false, true}) {  // files, plain and gzip
      dir.write("in.fq", gz ? test_util::gzip_of(c.text) : c.text);
      const std::string path = dir.file("in.fq");
      if (c.damaged_line)
        EXPECT_STOPS_WITH(load_all(path), message) << c.what << (gz ? ", gzip" : "");
      else
        EXPECT_EQ(names_of(load_all(path)), c.names) << c.what << (gz ? ", gzip" : "");
    }
  }
}

TEST_F(CheckedIo, AByteOrderMarkOnOneMateOnly) {
  const std::vector<Rec> records = random_records(5);
  const std::string text = test_util::fastq(records);
  for (const bool gz : {false, true}) {
    dir.write("m_1.fq", gz ? test_util::gzip_of("\xEF\xBB\xBF" + text) : "\xEF\xBB\xBF" + text);
    dir.write("m_2.fq", text);
    orv::fastq_pair_source pair(dir.file("m_1.fq"), dir.file("m_2.fq"));
    fq_batch first, second;
    while (!pair.at_end()) pair.load(first, second, 2);
    ASSERT_EQ(first.size(), records.size()) << (gz ? "gzip" : "plain");
    ASSERT_EQ(second.size(), records.size());
    EXPECT_EQ(first[0].name, records[0].name);
    EXPECT_EQ(first[0].seq, records[0].seq);
  }
}

// FASTA (the vector file) skips a byte-order mark too; the damaged-record rule is FASTQ's, so
// text before the first ">" stays skipped whatever it holds.
TEST_F(CheckedIo, FastaSkipsAByteOrderMark) {
  const std::string fasta = ">v1\nAC\n>v2\nGG\n";
  const struct {
    const char* what;
    std::string text;
    std::vector<std::string> seqs;
  } cases[] = {
      {"a byte-order mark", "\xEF\xBB\xBF" + fasta, {"AC", "GG"}},
      {"text before the first record", "v0\nACGT\n+\nIIII\n" + fasta, {"AC", "GG"}},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    std::vector<std::string> got;
    for (fa_iterator it(in), end; it != end; ++it) got.push_back(it->seq);
    EXPECT_EQ(got, c.seqs) << c.what;
    for (const bool gz : {false, true}) {
      dir.write("v.fa", gz ? test_util::gzip_of(c.text) : c.text);
      orv::input_stream file(dir.file("v.fa"));
      fa_iterator it(file);
      seq_batch vectors;
      add_fa_reads_only(vectors, 10, it, fa_iterator());
      EXPECT_EQ(std::vector<std::string>(vectors.begin(), vectors.end()), c.seqs)
          << c.what << (gz ? ", gzip" : ", plain");
    }
  }
}

TEST_F(CheckedIo, OtherCompressionsAreNamedNotRead) {
  for (const auto& [file, compression] :
       {std::pair{"tiny.fq.bz2", "bzip2"}, std::pair{"tiny.fq.xz", "xz"},
        std::pair{"tiny.fq.zst", "zstd"}}) {
    const std::string path = test_util::data_file(file);
    const std::string message = std::string("\\[EXIT\\]: .*") + file + " is compressed with " +
                                compression + ": only plain and gzip-compressed files are read";
    EXPECT_STOPS_WITH(orv::fastq_source src(path), message);
    EXPECT_STOPS_WITH(orv::input_stream in(path), message);  // the vector file's way in
  }
}

TEST(GzipOutput, MembersAtFixedSizesWhateverTheBatchesAndThreads) {
  test_util::temp_dir dir;
  test_util::thread_count_guard threads;
  const std::vector<Rec> records = random_records(20000);  // about 4.4 MB: several members
  const std::string text = test_util::fastq(records);
  // The same records through add() with two batchings, and through write() in pieces that
  // end inside lines.
  auto by_records = [&](const std::string& name, size_t batch) {
    orv::output_file out;
    out.open(dir.file(name), {});
    for (size_t i = 0; i < records.size(); ++i) {
      out.add(records[i].name, records[i].seq, records[i].qual);
      if ((i + 1) % batch == 0) out.flush();
    }
    out.close();
  };
  omp_set_num_threads(1);
  by_records("a.fq.gz", 1000);
  omp_set_num_threads(8);
  by_records("b.fq.gz", 7777);
  by_records("plain.fq", 1000);
  {
    orv::output_file out;
    out.open(dir.file("c.fq.gz"), {});
    for (size_t at = 0; at < text.size(); at += 4099) out.write(text.substr(at, 4099));
  }
  // Formatted blocks of whole records, one smaller and one larger than a member, and through
  // the parallel writer, whose blocks depend on the thread count.
  for (const size_t block_records : {size_t{1}, size_t{333}, records.size()}) {
    SCOPED_TRACE(block_records);
    orv::output_file out;
    out.open(dir.file("e.fq.gz"), {});
    orv::record_block block;
    for (size_t i = 0; i < records.size(); ++i) {
      block.add(records[i].name, records[i].seq, records[i].qual);
      if ((i + 1) % block_records == 0 || i + 1 == records.size()) {
        out.add(block);
        block.clear();
      }
    }
    out.close();
    EXPECT_EQ(dir.read("e.fq.gz"), dir.read("a.fq.gz"));
  }
  report::histogram expected_lengths;
  for (const Rec& r : records) expected_lengths.add(static_cast<int64_t>(r.seq.size()));
  for (const int t : {1, 8}) {
    SCOPED_TRACE(t);
    omp_set_num_threads(t);
    orv::output_file out;
    out.open(dir.file("f.fq.gz"), {});
    report::histogram seen;
    orv::block_writer writer({&out}, {&seen});
    writer.write(records.size(), [&](size_t i, orv::record_block* blocks) {
      blocks[0].add(records[i].name, records[i].seq, records[i].qual);
    });
    out.close();
    EXPECT_EQ(dir.read("f.fq.gz"), dir.read("a.fq.gz"));
    EXPECT_EQ(writer.written(0), static_cast<int64_t>(records.size()));
    std::vector<std::pair<int64_t, int64_t>> got, want;
    seen.for_each([&](int64_t v, int64_t n) { got.emplace_back(v, n); });
    expected_lengths.for_each([&](int64_t v, int64_t n) { want.emplace_back(v, n); });
    EXPECT_EQ(got, want);
  }
  size_t members = 0;
  EXPECT_EQ(test_util::gunzip(dir.read("a.fq.gz"), &members), text);
  EXPECT_GE(members, 4u);
  EXPECT_EQ(dir.read("b.fq.gz"), dir.read("a.fq.gz"));
  EXPECT_EQ(dir.read("c.fq.gz"), dir.read("a.fq.gz"));
  EXPECT_EQ(dir.read("plain.fq"), text);
  // Appending adds members.
  {
    orv::output_file out;
    out.open(dir.file("d.fq.gz"), {});
    out.write(text.substr(0, 1000));
    out.close();
    out.open(dir.file("d.fq.gz"), {}, true);
    out.write(text.substr(1000));
  }
  EXPECT_EQ(test_util::gunzip(dir.read("d.fq.gz")), text);
}

TEST_F(CheckedIo, GzipOutputStopsOnAFullDisk) {
  if (!std::ifstream("/dev/full").good()) GTEST_SKIP() << "no /dev/full";
  const std::string full = dir.file("full.fq.gz");
  ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
  EXPECT_STOPS_WITH(
      {
        orv::output_file out;
        out.open(full, {});
        out.add("r", "A", "I");
        out.close();
      },
      "cannot (write|close) output file .*full.fq.gz");
  EXPECT_TRUE(std::filesystem::exists("/dev/full"));  // not removed as an unfinished output
}
}  // namespace
