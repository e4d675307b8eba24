/*
 * Checks the batch loaders, the file sources and the output file for FASTQ and FASTA records. The
 * loader tests run in memory: string streams feed iterators, and what the batch calls append is
 * compared with what the same iterator yields one record at a time, for several layouts, thread
 * counts and limits. The tests built on CheckedIo go through real files, partly stored test data
 * and partly files written to a temporary directory, and expect a bad input or a failed write to
 * stop the program with a message that names the file.
 */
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

#include "read_test_util.h"
#include "test_util.h"

namespace {
using read_test::CheckedIo;
using read_test::Rec;

TEST(Loaders, BatchesOfLimitAndAppendAfterExisting) {
  std::string text;
  for (int i = 0; i < 25; ++i) text += "@r" + std::to_string(i) + "\nAC\n+\nII\n";
  std::istringstream in(text);
  fq_iterator it(in);
  fq_batch batch;
  std::vector<size_t> sizes;
  while (it != fq_iterator()) {
    batch.clear();
    // The limit bounds one call, and the iterator keeps its place between calls, so 25 records
    // arrive as 10, 10 and 5.
    add_fq_reads(batch, 10, it, fq_iterator());
    sizes.push_back(batch.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));
  // The batch still holds the last load, records 20 to 24, so index 4 is r24.
  EXPECT_EQ(batch[4].name, "r24");

  // Cutting the text before "@r20" leaves r0 to r19, exactly two full batches of 10. With the
  // entry already present that makes 21 sequences.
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
  // The limit is the largest 32-bit int, so a single call must take the whole input without the
  // limit overflowing or being reserved in full. The ";note" line is skipped, AC and GT are
  // joined, and the header without a sequence still gives an empty entry.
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
  // Compares every field, so outcome_of has to set the details that do not apply to a fixed value.
  friend bool operator==(const LoadOutcome&, const LoadOutcome&) = default;
};

// The error details count only for the errors that report them.
LoadOutcome outcome_of(const fq_iterator& it, std::vector<Rec> records) {
  using bio::fastq_end;
  const fastq_end e = it.end_state();
  // Lengths are kept for these two ends and the byte for the two below. For any other end they
  // become 0, so leftover values in the iterator cannot make equal outcomes differ.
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
  // The fixed seed gives the same text on every run. Each record draws its 300 random values
  // before its kind is looked at, so an odd record does not change the letters of the records
  // after it.
  std::mt19937 rng(7);
  std::string text;
  size_t next_odd = 0;
  for (int i = 0; i < n; ++i) {
    std::string seq(150, 'A'), qual(150, 'I');
    for (char& c : seq) c = "ACGTN"[rng() % 5];
    // Gives bytes 35 to 74, inside the valid 33 to 126. The range includes '@' (64), so even a
    // plain record may have a quality line that starts like a header.
    for (char& c : qual) c = static_cast<char>(35 + rng() % 40);
    const std::string name = "SIM:" + std::to_string(i) + " 1:N:0";
    // odd_at must be sorted by position without duplicates, because only its next entry is
    // compared with i. An entry whose position has already passed would never match and would hold
    // back all entries after it.
    const std::string kind = next_odd < odd_at.size() && odd_at[next_odd].first == i
                                 ? odd_at[next_odd++].second
                                 : "plain";
    // The kinds that end without a newline, the two "header last" kinds and "no final newline",
    // belong at position n - 1. Anywhere else the next record would run on in the same line.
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

// Each of the 8 inputs is read once record by record as the reference, then loaded in batches with
// 3 thread counts and 4 limits, both as full records and as sequences only.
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
    // Taken after the loop, when the iterator has reached its end state and holds the details of
    // any error.
    const LoadOutcome expected = outcome_of(ref, want);
    for (const int threads : {1, 3, 8}) {
      omp_set_num_threads(threads);
      // 1 makes every record its own call, while 250000 is more than the 12000 records, so there
      // the limit never cuts a load short.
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
        // The letters counted while appending, by the split and line by line alike, are
        // those of the records appended: the run report's tallies are made from them.
        int64_t letters = 0;
        for (const Rec& r : got) letters += static_cast<int64_t>(r.seq.size());
        // The count runs over all calls on this iterator, not just the last batch, which is why it
        // is compared with the sum over everything in got.
        EXPECT_EQ(it.bases_appended(), letters)
            << what << ", " << threads << " threads, limit " << limit;

        std::istringstream seq_in(text);
        fq_iterator seq_it(seq_in);
        seq_batch seqs;
        size_t i = 0;
        bool same = true;
        while (seq_it != end) {
          seqs.clear();
          add_fq_reads_only(seqs, limit, seq_it, end);
          // The order of the tests matters: same and the bound are checked before want[i++] is
          // read, so surplus sequences fail the comparison instead of reading past the end.
          // Missing ones show up below as i short of want.size().
          for (const auto& s : seqs) same = same && i < want.size() && s == want[i++].seq;
        }
        EXPECT_TRUE(same && i == want.size() && seq_it.end_state() == expected.end_state &&
                    seq_it.records_delivered() == expected.delivered)
            << what << ", sequences only, " << threads << " threads, limit " << limit;
      }
    }
  }
  // The thread count outlives the test, so the 8 of the last round must not carry over to tests
  // run later in this process.
  omp_set_num_threads(omp_get_num_procs());
}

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
  // No load is needed here: constructing the source already reads far enough to reject record 1.
  EXPECT_STOPS_WITH(orv::fastq_source src(junk),
                    "malformed FASTQ record 1 in .*junk-after-record.fq");
}

// Damage that the tolerant layout rules would otherwise read as plausible records.
struct DamageCase {
  const char* what;
  // A std::string because one case consists of NUL bytes, which a plain C string would cut to
  // nothing.
  std::string text;
  // A regular expression, hence the escaped brackets and quotes.
  const char* message;
};

TEST_F(CheckedIo, SourceStopsOnDamagedRecordsNamingFileRecordAndByte) {
  const std::string good = "@r1\nACGT\n+\nIIII\n";
  // Sequence and quality lengths agree in the cases with a bad byte inside a line, so the byte
  // itself must be what is reported. In the first case the '-' and IIII lines pass as sequence,
  // and reading stops at the '@' of the next header.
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
    // Damage may be met on opening or in a later load, so the statement covers both and reads to
    // the end.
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

TEST_F(CheckedIo, SourceStopsOnUnreadableInputs) {
  const std::string missing = dir.file("missing.fq");
  EXPECT_STOPS_WITH(orv::fastq_source src(missing),
                    "\\[WARNING\\] opening file: .*missing.fq failed!\n\n\\[EXIT\\]: cannot open "
                    "input file .*missing.fq: No such file or directory\n");
  const std::string fifo = dir.file("pipe.fq");
  // Nothing writes to this pipe, so a plain blocking open for reading would hang. The source has
  // to find out the kind of file without waiting for a writer.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_STOPS_WITH(orv::fastq_source src(fifo), "pipe.fq is not a regular file");
  EXPECT_STOPS_WITH(orv::fastq_source src(dir.path()), "is not a regular file");
}

TEST_F(CheckedIo, PairSourceStopsWhereTheFilesDiverge) {
  const std::string f1 = test_util::data_file("unequal_1.fq");
  const std::string f2 = test_util::data_file("unequal_2.fq");
  // The shorter file is found both inside a batch and exactly at a batch boundary.
  for (int limit : {10, 2}) {
    // unequal_1.fq holds 3 records and unequal_2.fq 2. With limit 2 the first load is complete and
    // the difference appears after it; with limit 10 it appears during the first load.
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
  // The same file serves as both mates, which gives two inputs of equal length that are read
  // independently.
  orv::fastq_pair_source pair(f1, f1);
  fq_batch batch;
  // load returns pairs, not records: 2 and then 1 pair put 4 and then 2 records into the shared
  // batch, 6 in all. Within one load the first mates come before the second mates.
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
    // The third argument makes open append, so the two records written before stay in place. The
    // same object can be opened again after close.
    out.open(dir.file("o.fq"), {}, true);
    // There is no close after this record: leaving the block destroys the object, which must write
    // out what is still pending before the file is read back.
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
  // Writes to /dev/full fail as on a disk without space. Systems that lack the device skip this
  // part.
  if (std::ifstream("/dev/full").good()) {  // a full disk
    // One short record may stay buffered until close, so the error may come from the write or from
    // the close, and the pattern accepts both.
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
}  // namespace
