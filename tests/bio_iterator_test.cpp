/*
 * Feeds FASTQ and FASTA text to the iterators through string streams, a stream buffer made for one
 * test and files on disk, then compares the records delivered and the way reading ended.
 * Constructing an iterator already reads the first record, so a text without a usable one compares
 * equal to a default-built iterator at once. Each record is copied out before the iterator moves
 * on. End state, bad byte and damaged line are asked for after the iterator has reached the end,
 * when they tell why it stopped. The file tests write the same text plain and compressed and
 * expect the same answer from both.
 */
#include "bio_iterator.h"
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
using read_test::load_all;
using read_test::random_records;
using read_test::Rec;

// Drops the end state: a text that stops at a malformed record gives the same result here as one
// that simply ends earlier. A test that must tell the two apart keeps its own iterator.
std::vector<Rec> read_fastq(const std::string& text) {
  std::istringstream in(text);
  std::vector<Rec> out;
  for (fq_iterator it(in), end; it != end; ++it) out.push_back({it->name, it->seq, it->qual});
  return out;
}

// The records are those delivered before reading stopped, which can be fewer than the well-formed
// ones in the text; the end state then says whether the stop was a plain end or an error.
struct FastqCase {
  const char* what;
  std::string text;
  std::vector<Rec> records;
  bio::fastq_end end_state;
};

TEST(FastqIterator, ToleranceRulesAndMalformedRecords) {
  // Length decides whether a line starting with @ is quality. After ACGT four qualities are owed,
  // so "@III" fits and is taken; with ACG and "II" read, "@r3" would make five of three, so r2
  // ends as bad_length. The rows also fix what happens to the record before a fault: r1 is still
  // delivered ahead of a bad_length record, but garbage directly after its quality costs r1
  // itself. The NUL row passes its length, 13, because a string built from the bare literal would
  // end at the NUL.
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
    // Declared outside the loop because the end state is read from this same iterator once the
    // loop is over.
    fq_iterator it(in), end;
    for (; it != end; ++it) got.push_back({it->name, it->seq, it->qual});
    EXPECT_EQ(got, c.records) << c.what;
    EXPECT_EQ(it.end_state(), c.end_state) << c.what;
  }
}

// The byte stands between two ordinary ones, so a carriage return is no part of a line end here
// and @ or + cannot be taken for the start of a header or plus line. Sequence and quality are both
// three long in either text, which leaves the byte's value as the only possible reason to refuse
// the record.
TEST(FastqIterator, EveryByteInSequenceAndQualityIsJudgedByTheRule) {
  for (int b = 0; b < 256; ++b) {
    if (b == '\n') continue;  // ends the line: not a byte of it
    // Where char is signed, values from 128 up turn negative: 200 becomes -56. The later
    // comparison with b therefore also demands that bad_byte gives back 200, not the negative
    // value.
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
      // A good byte leaves the iterator on a record, so there is no stop to explain and the checks
      // below do not apply.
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
  // One odd letter in three million equal ones: without it, blocks joined in the wrong order would
  // still give an equal sequence.
  seq[12345] = 'C';
  text += "@big\n" + seq + "\n+\n" + qual + "\n";
  for (int i = 0; i < 20000; ++i) text += "@r" + std::to_string(i) + "\nACGTACGT\n+\nIIIIIIII\n";
  const auto recs = read_fastq(text);
  // Stops the test on a wrong count, since the lines below index up to 20000. The big record takes
  // index 0, which puts r19999 at 20000.
  ASSERT_EQ(recs.size(), 20001u);
  EXPECT_EQ(recs[0].seq, seq);
  EXPECT_EQ(recs[20000].name, "r19999");
}

// One text covers the joins: ACG and TT become ACGTT although a comment line lies between them, v2
// is delivered with an empty sequence because the next header follows directly, and GG is complete
// without a final newline.
TEST(FastaIterator, JoinsLinesSkipsCommentsAndKeepsEmptyRecords) {
  std::istringstream in(">v1 desc\r\nACG\n;comment\nTT\n\n>v2\n>v3\nGG");
  std::vector<std::pair<std::string, std::string>> got;
  for (fa_iterator it(in), end; it != end; ++it) got.emplace_back(it->name, it->seq);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"v1 desc", "ACGTT"}, {"v2", ""}, {"v3", "GG"}};
  EXPECT_EQ(got, want);
}

// A file that could not be opened looks to the loop just like an empty one: no record, no
// exception. Code that must tell them apart has to check the stream itself.
TEST(Iterators, FailedStreamIsEndAtOnce) {
  std::ifstream missing("does/not/exist.fq");
  EXPECT_TRUE(fq_iterator(missing) == fq_iterator());
  std::ifstream missing_fa("does/not/exist.fa");
  EXPECT_TRUE(fa_iterator(missing_fa) == fa_iterator());
}

TEST(FastqIterator, JunkBeforeTheFirstRecordIsNotHeld) {
  // 64 MiB without a newline, made on the fly, before a record: the reader keeps its one
  // block instead of growing it to hold the junk as a line.
  class junk_then_record : public std::streambuf {
   public:
    // The block holds NUL bytes and no newline, so however often it is served the junk stays a
    // single unfinished line.
    junk_then_record() : block_(1 << 16, '\0') {}
    size_t peak_request = 0;

   protected:
    // Hands out the same block again and again, 64 MiB in steps of 64 KiB or 1024 times, then the
    // tail once, then end of file. The test itself thus never holds the junk in memory.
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
    // Notes the largest single read asked for, which shows how big the reader's buffer has become;
    // the base class then does the copying and calls underflow whenever the current block is used
    // up.
    std::streamsize xsgetn(char* s, std::streamsize n) override {
      peak_request = std::max(peak_request, static_cast<size_t>(n));
      return std::streambuf::xsgetn(s, n);
    }

   private:
    const size_t kJunk = size_t{64} << 20;
    // The leading newline ends the junk line; without it "@r1" would stand in the middle of that
    // line and not be a header.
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

// A line counts as a damaged header only when the lines after it complete a record: ACGT, a plus
// line and IIII do, while III, a blank in the sequence or "-" for the plus make it ordinary text
// to skip. Line numbers count every line from the top, so "# run 7", an empty line and "r0 x" give
// 3. A damaged header yields no names at all, even with good records behind it.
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
    // The batch is not emptied between calls, so the reads of all calls gather in it. A limit of 1
    // makes the loop return to an iterator left partway through, while 1000 is more than any case
    // holds.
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
      // The compressed bytes go under the same .fq name, so the format has to be recognised from
      // the content and not from the extension.
      dir.write("in.fq", gz ? test_util::gzip_of(c.text) : c.text);
      const std::string path = dir.file("in.fq");
      // The iterator merely reports a damaged header, but loading a file must stop with the
      // message, so the two outcomes need different checks.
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
    // The mark is compressed together with the text, so in the gzip round it appears only after
    // decompression.
    dir.write("m_1.fq", gz ? test_util::gzip_of("\xEF\xBB\xBF" + text) : "\xEF\xBB\xBF" + text);
    dir.write("m_2.fq", text);
    orv::fastq_pair_source pair(dir.file("m_1.fq"), dir.file("m_2.fq"));
    fq_batch first, second;
    while (!pair.at_end()) pair.load(first, second, 2);
    // Equal sizes show that the marked file lost no record against its mate; the comparison of
    // record 0 below shows that its first header was read whole.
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
  // The second case begins with the same four-line shape that stops a FASTQ reader, and here it
  // must be skipped without a stop.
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
      // The limit of 10 lies above the two records of each case, so one call takes the whole file.
      add_fa_reads_only(vectors, 10, it, fa_iterator());
      EXPECT_EQ(std::vector<std::string>(vectors.begin(), vectors.end()), c.seqs)
          << c.what << (gz ? ", gzip" : ", plain");
    }
  }
}
}  // namespace
