#include "read_bio_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "gzip_reader.h"
#include "io_thread.h"
#include "orv_utils.h"
#include "progress.h"
#include "run_report.h"

namespace {
// A byte as a message shows it: its value, and the character when it is printable.
std::string byte_text(unsigned char b) {
  std::string s = std::to_string(b);
  if (b > 32 && b < 127) s += std::string(" ('") + static_cast<char>(b) + "')";
  return s;
}

template <class Batch, class Iterator, class Take>
void load_records(Batch& batch, int limit, Iterator& it, const Iterator& end, Take take) {
  for (int count = 0; count < limit && it != end; ++count) {
    take(batch.next_slot(), *it);
    ++it;
  }
}
}  // namespace

void add_fq_reads(fq_batch& batch, int limit, fq_iterator& it, fq_iterator end) {
  if (it == end) return;
  it.append(
      batch, limit,
      [](fq_record& slot, std::string_view name, std::string_view seq, std::string_view qual) {
        slot.name.assign(name);
        slot.seq.assign(seq);
        slot.qual.assign(qual);
      });
}
void add_fq_reads_only(seq_batch& batch, int limit, fq_iterator& it, fq_iterator end) {
  if (it == end) return;
  it.append(batch, limit,
            [](std::string& slot, std::string_view, std::string_view seq, std::string_view) {
              slot.assign(seq);
            });
}
void add_fa_reads_only(seq_batch& batch, int limit, fa_iterator& it, fa_iterator end) {
  load_records(batch, limit, it, end,
               [](std::string& slot, const bio::fasta_sequence_type& r) { slot.assign(r.seq); });
}

namespace report {
std::map<std::string, file_tally_t>& file_tallies() {
  static std::map<std::string, file_tally_t> tallies;
  return tallies;
}

int64_t known_records(const std::vector<std::string>& files) {
  int64_t n = 0;
  for (const std::string& f : files) {
    const auto it = file_tallies().find(f);
    if (it == file_tallies().end()) return -1;
    n += it->second.records;
  }
  return n;
}

file_tally_t tally_of(const std::string& file) {
  const auto it = file_tallies().find(file);
  if (it != file_tallies().end()) return it->second;
  orv::fastq_source src(file);  // publishes the tally once it reaches the end
  seq_batch seqs;
  while (!src.at_end()) {
    seqs.clear();
    src.load_seqs(seqs, 1 << 16);
  }
  return {src.records_read(), src.bases_read()};
}
}  // namespace report

namespace orv {
void detail::drop_behind(void* p, void (*drop)(void*)) {
  // One thread at a time, joined at the next hand-over or at exit: a batch is freed in
  // milliseconds, long before the pass after it ends.
  static io_thread thread;
  thread.join();
  if (!thread.start([p, drop] { drop(p); })) drop(p);
}

namespace {
[[noreturn]] void input_open_failed(const std::string& name, int error) {
  std::ifstream probe;
  openfile(probe, name);  // prints the open warning
  abording("cannot open input file " + name + ": " + std::strerror(error));
}
}  // namespace

void require_readable_file(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) input_open_failed(name, errno);
  if (!S_ISREG(st.st_mode))
    abording("input " + name +
             " is not a regular file: inputs are read more than once, so a pipe or a "
             "directory cannot be used");
  // Known before the first task starts, not when the task that reads the file opens it: a
  // file that exists but cannot be opened (no permission, no descriptor left) as well.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) input_open_failed(name, errno);
  std::string head(kHeadBytes, '\0');
  const ssize_t n = read_full(fd, head.data(), head.size());
  ::close(fd);
  if (n > 0) refuse_other_compression(name, std::string_view(head.data(), static_cast<size_t>(n)));
}

fastq_source::fastq_source(const std::string& name) : name_(name) {
  require_readable_file(name);
  openfile(in_, name);
  if (!in_.is_open() || in_.fail())
    abording("cannot open input file " + name + ": " + std::strerror(in_.open_error()));
  check_read_open(name);
  if (const auto it = report::profiled_files().find(name); it != report::profiled_files().end())
    profile_ = it->second;
  it_ = fq_iterator(in_);
  check_end();
  // A FASTA or text file given as FASTQ would otherwise pass as an empty input.
  if (at_end() && it_.records_delivered() == 0 && it_.saw_input())
    abording(name_ + " holds no FASTQ record");
  if (at_end()) report::file_tallies()[name_] = {0, 0};
}

void fastq_source::check_end() {
  switch (it_.end_state()) {
    case bio::fastq_end::bad_length:
      abording("malformed FASTQ record " + std::to_string(it_.records_delivered() + 1) + " in " +
               name_ + ": quality length " + std::to_string(it_.bad_qual_length()) +
               " differs from sequence length " + std::to_string(it_.bad_seq_length()));
    case bio::fastq_end::bad_header:
      abording("malformed FASTQ record " + std::to_string(it_.records_delivered() + 1) + " in " +
               name_ + ": a line after its " + std::to_string(it_.bad_seq_length()) +
               " quality letters does not begin with \"@\"");
    case bio::fastq_end::bad_base:
      abording("malformed FASTQ record " + std::to_string(it_.records_delivered() + 1) + " in " +
               name_ + ": byte " + byte_text(it_.bad_byte()) + " in the sequence");
    case bio::fastq_end::damaged_first_header:
      abording(name_ + " line " + std::to_string(it_.damaged_header_line()) +
               ": a record whose header does not begin with @");
    case bio::fastq_end::bad_qual:
      abording("malformed FASTQ record " + std::to_string(it_.records_delivered() + 1) + " in " +
               name_ + ": quality byte " + byte_text(it_.bad_byte()) + " outside 33..126");
    default:
      break;
  }
  if (in_.read_failed()) abording("cannot read input file " + name_);
  if (at_end() && !end_checked_) {  // a whole pass: the file must still be the one it began with
    end_checked_ = true;
    check_read_end(name_);
  }
}

template <class Batch>
void fastq_source::loaded(const Batch& batch, size_t before, int64_t bases_before) {
  // The letters as the iterator counted them while it appended: a pass over the batch's
  // slots here was serial, with the workers waiting.
  const int64_t bases = it_.bases_appended() - bases_before;
  bases_ += bases;
  const int64_t n = static_cast<int64_t>(batch.size() - before);
  // About what the records took in the file: the progress meter needs no exact figure.
  progress_reads(n, 2 * bases + 8 * n);
  if (at_end()) report::file_tallies()[name_] = {records_read(), bases_};
}

int fastq_source::load(fq_batch& batch, int limit) {
  const size_t before = batch.size();
  const int64_t bases_before = it_.bases_appended();
  add_fq_reads(batch, limit, it_, fq_iterator());
  check_end();
  loaded(batch, before, bases_before);
  if (profile_) {
    for (size_t i = before; i < batch.size(); ++i) profile_->add(batch[i].seq, batch[i].qual);
    // One whole pass is the file's profile: the next pass must not add it again.
    if (at_end()) report::profiled_files().erase(name_);
  }
  return static_cast<int>(batch.size() - before);
}

int fastq_source::load_seqs(seq_batch& batch, int limit) {
  const size_t before = batch.size();
  const int64_t bases_before = it_.bases_appended();
  add_fq_reads_only(batch, limit, it_, fq_iterator());
  check_end();
  loaded(batch, before, bases_before);
  return static_cast<int>(batch.size() - before);
}

fastq_pair_source::fastq_pair_source(const std::string& first, const std::string& second)
    : first_(first), second_(second) {
  check_step(0, 0);
}

void fastq_pair_source::check_step(int n1, int n2) const {
  if (n1 == n2 && first_.at_end() == second_.at_end()) return;
  const int64_t r1 = first_.records_read(), r2 = second_.records_read();
  const bool first_shorter = r1 != r2 ? r1 < r2 : first_.at_end();
  const fastq_source& shorter = first_shorter ? first_ : second_;
  unequal_pair_files(first_.name(), second_.name(), shorter.name(), shorter.records_read());
}

void unequal_pair_files(const std::string& first, const std::string& second,
                        const std::string& shorter, int64_t records) {
  const std::string& longer = shorter == first ? second : first;
  abording("paired files " + first + " and " + second +
           " hold different numbers of records: " + shorter + " ends after record " +
           std::to_string(records) + " while " + longer + " goes on");
}

int fastq_pair_source::load(fq_batch& first_half, fq_batch& second_half, int limit) {
  const int n1 = first_.load(first_half, limit);
  const int n2 = second_.load(second_half, limit);
  check_step(n1, n2);
  return n1;
}

int fastq_pair_source::load_seqs(seq_batch& first_half, seq_batch& second_half, int limit) {
  const int n1 = first_.load_seqs(first_half, limit);
  const int n2 = second_.load_seqs(second_half, limit);
  check_step(n1, n2);
  return n1;
}

void output_file::open(const std::string& name, const output_settings& settings, bool append) {
  if (sink_.is_open()) return;
  name_ = name;
  if (!sink_.open(name, append, settings)) {
    const int error = errno;  // before the probe sets its own
    const std::string& shown = shown_name(name);
    std::ofstream probe;  // the open warning, as for every stream but a staged temporary's
    if (shown == name) openfile(probe, name, std::ios_base::out | std::ios_base::app);
    abording("cannot open output file " + shown + ": " + std::strerror(error));
  }
  // Appended records join what the file held, as far as the run knows it.
  const auto known = report::file_tallies().find(name);
  const bool continues = append && known != report::file_tallies().end();
  records_ = continues ? known->second.records : 0;
  bases_ = continues ? known->second.bases : 0;
  const auto profiled = report::profiled_files().find(name);
  profile_ = profiled == report::profiled_files().end() ? nullptr : profiled->second;
}

// A record ends "\n" + sequence + "\n+\n" + quality + "\n", both of its length.
void output_file::profile(const record_block& b) {
  const std::string& text = b.text();
  for (size_t i = 0; i < b.records(); ++i) {
    const size_t end = b.ends()[i], len = b.lengths()[i];
    profile_->add(std::string_view(text).substr(end - 2 * len - 4, len),
                  std::string_view(text).substr(end - 1 - len, len));
  }
}

void output_file::flush() {
  if (!sink_.flush())
    abording("cannot write output file " + shown_name(name_) + " (is the disk full?)");
}

void output_file::close() {
  if (!sink_.is_open()) return;
  if (!sink_.close())
    abording((sink_.close_failed() ? "cannot close output file " : "cannot write output file ") +
             shown_name(name_) + " (is the disk full?)");
  note_written(name_);  // what a later task reads must be what was written here
  report::file_tallies()[name_] = {records_, bases_};
}
}  // namespace orv
