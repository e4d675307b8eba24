// The finals: the line copy behind append2file, finals staged from the produced files, the
// copies made early while the last tasks run, and the consolidation that commits them.
#include "finals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "file_state.h"
#include "file_stream.h"
#include "orv_utils.h"
#include "run_report.h"

namespace {
constexpr size_t kCopyBlock = size_t{1} << 20;
constexpr size_t kTakeBlock = size_t{4} << 20;
}  // namespace

namespace driver {
// Empty lines are kept for the finals: a FASTQ record with an empty sequence is written with
// empty lines, and dropping them would break it.
copy_result copy_lines(const std::string& target, const std::vector<std::string>& sources,
                       bool truncate, bool keep_empty_lines, bool report_sources,
                       const orv::output_settings& settings) {
  const std::string& shown = orv::shown_name(target);
  copy_result result;
  auto fail = [&result](copy_fault fault, const std::string& file, int error) {
    if (result.fault == copy_fault::none) result = {fault, file, error};
  };
  orv::byte_sink out;
  if (!out.open(target, !truncate, settings)) {
    fail(copy_fault::target, target, errno);
    std::cout << "could not open file " << shown << " to append\n";
  }
  std::string buf;
  buf.reserve(2 * kCopyBlock);
  std::vector<char> block(kCopyBlock);
  // Every byte kept into a plain target: each block is read into a buffer that the writer
  // then takes as it is, instead of being copied twice more on the way (a final of 860 MB
  // built from produced files took over a second).
  const bool whole_blocks = keep_empty_lines && !orv::gz_name(target);
  std::string chunk;
  // After each piece handed to the target: a failed write ends the writing, not the reading.
  auto check_written = [&]() {
    if (out.flush()) return;
    fail(copy_fault::target, target, out.error());
    std::cout << "could not write file " << shown << "\n";
    out.close();
  };
  auto drain = [&]() {
    if (out.is_open()) {
      out.write(buf);
      check_written();
    }
    buf.clear();
  };
  for (const auto& source : sources) {
    if (report_sources) std::cout << "\tappend: " << source << " to " << shown << "\n";
    orv::input_stream in(source);
    if (!in.is_open()) {
      fail(copy_fault::source, source, errno);
      std::cout << "Can't open file " << source << " !\n";
      continue;
    }
    // Appending a file to itself would read its own appended lines without end.
    if (out.is_open() && orv::file_identity(source) == orv::file_identity(target)) {
      std::cout << "Can't append file " << source << " to itself !\n";
      fail(copy_fault::source, source, 0);
      continue;
    }
    bool line_open = false;  // the current line has content: its newline is to be written
    while (whole_blocks) {
      chunk.resize(kTakeBlock);
      const std::streamsize got =
          in.rdbuf()->sgetn(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      if (got <= 0) break;
      chunk.resize(static_cast<size_t>(got));
      line_open = chunk.back() != '\n';
      drain();  // a newline added after the source before, if any, comes first
      if (!out.is_open()) continue;
      out.take_records(chunk, {});
      check_written();
    }
    while (!whole_blocks) {
      const std::streamsize got =
          in.rdbuf()->sgetn(block.data(), static_cast<std::streamsize>(block.size()));
      if (got <= 0) break;
      const char* p = block.data();
      const char* const end = p + got;
      if (keep_empty_lines) {  // every byte stays: only a missing last newline is added
        // straight from the block (into a gzip target: cutting it into members copies it)
        if (!buf.empty()) drain();
        if (out.is_open()) {
          out.write(std::string_view(p, static_cast<size_t>(got)));
          check_written();
        }
        line_open = end[-1] != '\n';
      } else {
        while (p < end) {
          const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
          const char* stop = nl ? nl : end;
          if (stop > p) {
            buf.append(p, stop);
            line_open = true;
          }
          if (!nl) break;
          if (line_open) buf += '\n';
          line_open = false;
          p = nl + 1;
        }
      }
      if (buf.size() >= kCopyBlock) drain();
    }
    if (in.read_failed()) {
      fail(copy_fault::source, source, 0);
      std::cout << "Can't read file " << source << " !\n";
    }
    if (line_open) buf += '\n';  // a last line without its newline gets one
  }
  drain();
  if (out.is_open() && !out.close()) {
    fail(copy_fault::target, target, out.error());
    std::cout << "could not write file " << shown << "\n";
  }
  return result;
}
}  // namespace driver

bool orv::append2file(const std::string& target, const std::vector<std::string>& sources) {
  // Outside a run: the default gzip level.
  return driver::copy_lines(target, sources, false, false, true, {}).fault ==
         driver::copy_fault::none;
}

namespace driver {
void build_final(const orv::staged_file& final, const std::vector<std::string>& sources,
                 bool report_sources) {
  for (const auto& source : sources) orv::check_read_open(source);
  const copy_result r =
      copy_lines(final.temp(), sources, true, true, report_sources, final.settings());
  if (r.fault == copy_fault::target)
    abording("cannot write final output file " + final.target() + ": " + std::strerror(r.error));
  if (r.fault == copy_fault::source)
    abording("cannot read produced file " + r.file + " to build final output file " +
             final.target());
  for (const auto& source : sources) orv::check_read_end(source);
}

namespace {

// The console line for the old final, which the rename at the end replaces: "delete" where
// there is one, "cannot remove file" where there is none, as removing it first would print.
void announce_replaced(const std::string& final) {
  struct stat st {};
  std::cout << (::lstat(final.c_str(), &st) == 0 ? "\tdelete: " : "\tcannot remove file ") << final
            << "\n";
}

// The sources of finals staged by a move: removed once the finals are in place, silently
// where a hard link stood for the rename or the move converted the file, with the delete
// line where they were copied.
struct moved_sources {
  std::vector<std::string> linked, copied;
};

// As mv does: a rename, or where that cannot be (another file system, say) a copy, then the
// source's removal. Both happen into the temporary here, the removal after the commit. Where
// one name ends in ".gz" and the other does not, the file is written anew in the final's form
// (a conversion that stands for the rename, with its one line), unless the temporary holds
// it already (copied: written beside the source as the task wrote it).
void stage_move(orv::staged_file& final, const std::string& from, moved_sources& moved,
                bool copied) {
  std::cout << "\trenaming " << from << " to " << final.target() << "\n";
  orv::check_read_open(from);
  if (orv::gz_name(from) != orv::gz_name(final.target())) {
    if (copied)
      orv::check_read_end(from);
    else
      build_final(final, {from}, false);
    moved.linked.push_back(from);
    return;
  }
  if (final.link_from(from)) {
    orv::check_read_end(from);
    moved.linked.push_back(from);
    return;
  }
  std::cout << "\trename failed, copying " << from << " to " << final.target() << " instead\n";
  build_final(final, {from});
  moved.copied.push_back(from);
}
}  // namespace

namespace detail {
final_sources sources_of_finals(const std::vector<std::string>& paired,
                                const std::vector<std::string>& single,
                                const std::set<std::string>& input_files) {
  final_sources f;
  for (size_t i = 0; i + 1 < paired.size(); i += 2) {
    if (input_files.count(paired[i])) continue;
    f.first.push_back(paired[i]);
    f.second.push_back(paired[i + 1]);
  }
  for (const auto& name : single)
    if (!input_files.count(name)) f.single.push_back(name);
  return f;
}

bool moved_into_place(const std::vector<std::string>& sources, bool noclean) {
  return sources.size() == 1 && !noclean;
}
}  // namespace detail
using detail::final_sources;
using detail::moved_into_place;
using detail::sources_of_finals;

void tally_final(const std::string& final_name, const std::vector<std::string>& sources) {
  auto& tallies = report::file_tallies();
  report::file_tally_t sum;
  for (const auto& source : sources) {
    const auto it = tallies.find(source);
    if (it == tallies.end()) {
      tallies.erase(final_name);
      return;
    }
    sum.records += it->second.records;
    sum.bases += it->second.bases;
  }
  tallies[final_name] = sum;
}

// ---- finals prepared while the last tasks run ----
void early_finals::start(const std::vector<std::string>& first,
                         const std::vector<std::string>& second,
                         const std::vector<std::string>& single,
                         const std::vector<std::string>& opfq, const std::string& osfq,
                         bool noclean) {
  const bool sync = settings_.sync;
  std::vector<std::string> moved;
  auto plan = [&](const std::string& target, const std::vector<std::string>& sources) {
    if (moved_into_place(sources, noclean)) {
      // a move into the other form writes the final anew: the source is no final's data
      if (orv::gz_name(sources[0]) == orv::gz_name(target)) moved.push_back(sources[0]);
      return;
    }
    if (sources.empty() || orv::gz_name(target)) return;
    if (auto file = orv::staged_file::try_create(target, settings_))
      jobs_.push_back({std::move(file), sources, {}, false});
  };
  plan(opfq[0], first);
  plan(opfq[1], second);
  plan(osfq, single);
  const bool to_copy =
      std::any_of(jobs_.begin(), jobs_.end(), [](const job_t& j) { return !j.written_beside; });
  if (!to_copy && (!sync || moved.empty())) return;
  try {
    thread_ = std::jthread([this, sync, moved](std::stop_token stop) {
      for (job_t& job : jobs_)
        if (!job.written_beside) job.complete = copy(job, sync, stop);
      if (!sync) return;
      for (const std::string& name : moved) {  // a failure is met again by the final's sync
        if (stop.stop_requested()) return;
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::fsync(fd);
        ::close(fd);
      }
    });
  } catch (const std::system_error&) {
    // no thread to be had (a tight process limit): the consolidation does all the work
  }
}

void early_finals::copy_while_written(const std::vector<std::string>& first,
                                      const std::vector<std::string>& second,
                                      const std::vector<std::string>& single,
                                      const std::vector<std::string>& opfq, const std::string& osfq,
                                      bool noclean) {
  auto plan = [&](const std::string& target, const std::vector<std::string>& sources) {
    if (!moved_into_place(sources, noclean) || orv::gz_name(sources[0]) || !orv::gz_name(target))
      return;
    if (auto file = orv::staged_file::try_create(target, settings_)) {
      orv::write_gzip_copy(sources[0], file->temp());
      jobs_.push_back({std::move(file), sources, {}, false, true});
    }
  };
  plan(opfq[0], first);
  plan(opfq[1], second);
  plan(osfq, single);
}

std::unique_ptr<orv::staged_file> early_finals::staged(const std::string& target,
                                                       const std::vector<std::string>& sources,
                                                       bool& complete) {
  wait();
  complete = false;
  for (job_t& job : jobs_) {
    if (!job.file || job.file->target() != target || job.sources != sources) continue;
    complete = job.written_beside ? orv::gzip_copy_whole(sources[0]) : job.complete;
    if (job.written_beside) return std::move(job.file);  // the writer checked it as it wrote
    for (size_t i = 0; complete && i < sources.size(); ++i) {
      orv::file_state_t now{};
      complete = orv::state_of(sources[i], now) && now == job.seen[i];
    }
    return std::move(job.file);
  }
  return std::make_unique<orv::staged_file>(target, settings_);
}

namespace {
// Copies size bytes of in to the end of out, in the kernel where it can.
bool copy_bytes(int in, int out, int64_t size, bool sync, const std::stop_token& stop) {
  constexpr int64_t kStep = int64_t{16} << 20;  // early writeback, as the writers do
  std::vector<char> buf;
  bool in_kernel = true;
  for (off_t at = 0; at < size;) {
    if (stop.stop_requested()) return false;
    const size_t want = static_cast<size_t>(std::min(kStep, size - at));
    ssize_t got;
    if (in_kernel) {
      got = ::copy_file_range(in, &at, out, nullptr, want, 0);  // moves at on
      if (got < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                      errno == EBADF)) {
        in_kernel = false;  // not between these files: through a buffer
        continue;
      }
    } else {
      buf.resize(static_cast<size_t>(kStep));
      got = ::pread(in, buf.data(), want, at);
      if (got > 0 && !orv::write_full(out, buf.data(), static_cast<size_t>(got))) return false;
      if (got > 0) at += got;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // an error, or the file ended early
    if (sync) ::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  return true;
}
}  // namespace

bool early_finals::copy(job_t& job, bool sync, const std::stop_token& stop) {
  const int out = ::open(job.file->temp().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) return false;
  bool ok = true;
  for (const std::string& source : job.sources) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    orv::file_state_t before{}, after{};
    ok = in >= 0 && orv::state_of(in, before);
    const int64_t size = ok ? before.size : 0;
    unsigned char head[2] = {0, 0}, last = '\n';
    // gzip content is left to the consolidation, which decompresses it
    ok = ok && (size < 2 || ::pread(in, head, 2, 0) == 2);
    ok = ok && !(head[0] == 0x1f && head[1] == 0x8b);
    ok = ok && copy_bytes(in, out, size, sync, stop);
    ok = ok && (size == 0 || ::pread(in, &last, 1, size - 1) == 1);
    ok = ok && (last == '\n' || orv::write_full(out, "\n", 1));
    ok = ok && orv::state_of(in, after) && after == before;
    if (in >= 0) ::close(in);
    if (!ok) break;
    job.seen.push_back(before);
  }
  ok = ok && (!sync || ::fsync(out) == 0);
  return ::close(out) == 0 && ok;
}

// build_final, or where the early copy made the final, what build_final would have checked
// and printed.
void finish_final(const orv::staged_file& final, const std::vector<std::string>& sources,
                  bool copied) {
  if (!copied) return build_final(final, sources);
  for (const auto& source : sources) orv::check_read_open(source);
  for (const auto& source : sources)
    std::cout << "\tappend: " << source << " to " << final.target() << "\n";
  for (const auto& source : sources) orv::check_read_end(source);
}

staged_finals stage_finals(const std::vector<std::string>& paired,
                           const std::vector<std::string>& single,
                           const std::set<std::string>& input_files,
                           std::set<std::string>& intermediate_files,
                           const std::vector<std::string>& opfq, const std::string& osfq,
                           bool noclean, const orv::output_settings& settings,
                           early_finals* early) {
  early_finals none(settings);
  if (!early) early = &none;
  if (paired.size() % 2 != 0 || opfq.size() != 2)
    abording("consolidate: paired lists of odd length SC failed");
  final_sources sources = sources_of_finals(paired, single, input_files);
  std::vector<std::string>& a = sources.first;
  std::vector<std::string>& b = sources.second;
  std::vector<std::string>& c = sources.single;
  for (const auto* list : {&a, &b, &c})
    for (const auto& name : *list) intermediate_files.erase(name);
  tally_final(opfq[0], a);
  tally_final(opfq[1], b);
  tally_final(osfq, c);
  // Every final is built under a temporary name and they replace the old ones together at
  // the commit: a run that fails before leaves the old finals as they were.
  staged_finals finals;
  bool first_copied, second_copied, singles_copied;
  finals.first = early->staged(opfq[0], a, first_copied);
  finals.second = early->staged(opfq[1], b, second_copied);
  finals.singles = early->staged(osfq, c, singles_copied);
  moved_sources moved;
  if (moved_into_place(a, noclean)) {
    stage_move(*finals.first, a[0], moved, first_copied);
    stage_move(*finals.second, b[0], moved, second_copied);
    a.clear();
    b.clear();
  } else {
    announce_replaced(opfq[0]);
    announce_replaced(opfq[1]);
    finish_final(*finals.first, a, first_copied);
    finish_final(*finals.second, b, second_copied);
  }
  if (moved_into_place(c, noclean)) {
    stage_move(*finals.singles, c[0], moved, singles_copied);
    c.clear();
  } else {
    announce_replaced(osfq);
    finish_final(*finals.singles, c, singles_copied);
  }
  for (const auto* f : {finals.first.get(), finals.second.get(), finals.singles.get()}) f->sync();
  finals.linked = std::move(moved.linked);
  finals.gone = std::move(moved.copied);
  if (!noclean) {
    for (const auto* list : {&a, &b, &c})
      finals.gone.insert(finals.gone.end(), list->begin(), list->end());
    finals.gone.insert(finals.gone.end(), intermediate_files.begin(), intermediate_files.end());
  }
  return finals;
}

void staged_finals::commit(const std::vector<orv::staged_file*>& others) {
  std::vector<orv::staged_file*> files = {first.get(), second.get(), singles.get()};
  files.insert(files.end(), others.begin(), others.end());
  orv::staged_file::commit(files);
  for (const auto& name : linked) ::unlink(name.c_str());
  orv::deletefiles(gone);
  linked.clear();
  gone.clear();
}

void consolidate(const std::vector<std::string>& paired, const std::vector<std::string>& single,
                 const std::set<std::string>& input_files,
                 std::set<std::string>& intermediate_files, const std::vector<std::string>& opfq,
                 const std::string& osfq, bool noclean, const orv::output_settings& settings,
                 early_finals* early) {
  stage_finals(paired, single, input_files, intermediate_files, opfq, osfq, noclean, settings,
               early)
      .commit();
}
}  // namespace driver
