// The progress meter: one per process, updated by the main thread, drawn by a ticker thread.
#include "progress.h"

#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

#include "orv_utils.h"

namespace orv {
namespace {
// One meter per process: the main thread updates it, a ticker thread draws it.
class progress_meter {
 public:
  void start(progress_mode mode) {
    if (mode == progress_mode::off || mode_ != progress_mode::off) return;
    mode_ = mode;
    columns_ = terminal_columns();
    if (mode_ == progress_mode::terminal && ::isatty(1)) {
      // Standard output on the same screen: its text first wipes the line, which the next tick
      // draws again below it.
      std::cout.flush();
      guard_.attach(std::cout.rdbuf(), this);
      std::cout.rdbuf(&guard_);
    }
    ticker_ = std::thread([this] { tick(); });
  }
  void stop() {
    if (mode_ == progress_mode::off) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    ticker_.join();
    if (guard_.target) {
      std::cout.flush();  // through the guard, which takes the lock itself
      std::cout.rdbuf(guard_.target);
      guard_.target = nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    clear_line();
    mode_ = progress_mode::off;
  }
  void task(const std::string& name) {
    if (mode_ == progress_mode::off) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const double now = get_time();
    if (name.empty()) {
      if (mode_ == progress_mode::plain && !task_.empty()) {
        char took[48];
        std::snprintf(took, sizeof took, " done in %.1f s\n", now - task_start_);
        emit("readprep: " + task_ + took);
      }
      clear_line();
    } else {
      task_start_ = now;
      last_plain_ = now;
    }
    task_ = name;
    pass_.clear();
    pass_number_ = passes_ = 1;
    set_pass_start(now, -1);
    if (!task_.empty()) draw(now);  // at once: a short task shows too
  }
  void pass(const std::string& name, int number, int passes, int64_t total) {
    if (mode_ == progress_mode::off) return;
    std::lock_guard<std::mutex> lock(mutex_);
    pass_ = name;
    pass_number_ = number;
    passes_ = passes;
    const double now = get_time();
    set_pass_start(now, total);
    draw(now);
  }
  void reads(int64_t n, int64_t bytes) {
    if (mode_ == progress_mode::off) return;
    reads_.fetch_add(n, std::memory_order_relaxed);
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void note(const std::string& text) {
    if (quiet_notes_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    clear_line();
    emit(text + "\n");
    if (!task_.empty()) draw(get_time());
  }
  void quiet_notes(bool quiet) { quiet_notes_ = quiet; }
  // Called with standard output about to reach the terminal.
  bool write_stdout(const char* text, std::streamsize n, std::streambuf* target) {
    std::lock_guard<std::mutex> lock(mutex_);
    clear_line();
    const bool ok = target->sputn(text, n) == n && target->pubsync() == 0;
    mid_line_ = text[n - 1] != '\n';  // the line is drawn again only below a whole line
    return ok;
  }

 private:
  // Standard output on the same terminal, line-buffered here and written through at each line
  // end (or when flushed or full), with the progress line wiped first.
  struct stdout_guard : std::streambuf {
    std::streambuf* target = nullptr;
    progress_meter* meter = nullptr;
    char buf[1 << 16];
    void attach(std::streambuf* to, progress_meter* m) {
      target = to;
      meter = m;
      setp(buf, buf + sizeof buf);
    }
    int overflow(int c) override {
      if (!drain()) return traits_type::eof();
      if (c == traits_type::eof()) return traits_type::not_eof(c);
      *pptr() = static_cast<char>(c);
      pbump(1);
      return c;
    }
    std::streamsize xsputn(const char* text, std::streamsize n) override {
      const std::streamsize put = std::streambuf::xsputn(text, n);
      if (put > 0 && std::memchr(text, '\n', static_cast<size_t>(put)) && !drain()) return 0;
      return put;
    }
    int sync() override { return drain() ? 0 : -1; }
    bool drain() {
      const std::streamsize n = pptr() - pbase();
      const bool ok = n == 0 || meter->write_stdout(pbase(), n, target);
      setp(buf, buf + sizeof buf);
      return ok;
    }
  };

  static int terminal_columns() {
    winsize ws{};
    if (::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
  }
  // 1234, 250k, 12.3M: short enough for one line.
  static std::string count(int64_t n) {
    char text[32];
    const double v = static_cast<double>(n);
    if (n >= 10000000)
      std::snprintf(text, sizeof text, "%.1fM", v / 1e6);
    else if (n >= 100000)
      std::snprintf(text, sizeof text, "%.0fk", v / 1e3);
    else
      std::snprintf(text, sizeof text, "%lld", static_cast<long long>(n));
    return text;
  }
  // m:ss, or h:mm:ss.
  static std::string seconds(double s) {
    char text[32];
    const long t = static_cast<long>(s);
    if (t >= 3600)
      std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
    else
      std::snprintf(text, sizeof text, "%ld:%02ld", t / 60, t % 60);
    return text;
  }
  void set_pass_start(double now, int64_t total) {
    pass_start_ = now;
    total_ = total;
    reads_.store(0, std::memory_order_relaxed);
    bytes_.store(0, std::memory_order_relaxed);
  }
  // Under mutex_.
  std::string line(double now) const {
    const int64_t done = reads_.load(std::memory_order_relaxed);
    std::string text = task_;
    if (passes_ > 1)
      text += " pass " + std::to_string(pass_number_) + "/" + std::to_string(passes_);
    if (!pass_.empty()) text += " (" + pass_ + ")";
    text += ": " + count(done);
    if (total_ >= 0) {
      text += " of " + count(total_) + " reads";
      if (total_ > 0)
        text += " (" + std::to_string(std::min<int64_t>(100, 100 * done / total_)) + "%)";
    } else {
      char mb[32];
      std::snprintf(mb, sizeof mb, ", %.0f MB read",
                    static_cast<double>(bytes_.load(std::memory_order_relaxed)) / 1e6);
      text += std::string(" reads") + mb;
    }
    const double pass_time = now - pass_start_;
    if (pass_time > 0.5) text += ", " + count(static_cast<int64_t>(done / pass_time)) + " reads/s";
    text += ", " + seconds(now - task_start_);
    return text;
  }
  // A standard error that was closed (a pipe whose reader left) loses the meter, nothing else:
  // SIGPIPE, which would end the run, is held back while this thread writes and taken here.
  void emit(const std::string& text) {
    if (lost_) return;
    sigset_t pipe_signal, saved;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &saved);
    for (size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(2, text.data() + at, text.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        lost_ = true;
        const timespec now{};
        ::sigtimedwait(&pipe_signal, nullptr, &now);
        break;
      }
      at += static_cast<size_t>(n);
    }
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
  void clear_line() {
    if (!shown_) return;
    emit("\r\033[K");
    shown_ = false;
  }
  // Under mutex_. One line, cut to the terminal's width: a wrapped line could not be redrawn.
  void draw(double now) {
    if (mode_ != progress_mode::terminal || mid_line_) return;
    std::string text = line(now);
    const size_t width = static_cast<size_t>(std::max(columns_ - 1, 1));
    if (text.size() > width) text.resize(width);
    emit("\r" + text + "\033[K");
    shown_ = true;
  }
  void tick() {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto interval = std::chrono::milliseconds(mode_ == progress_mode::terminal ? 250 : 1000);
    while (!wake_.wait_for(lock, interval, [this] { return stopping_; })) {
      if (task_.empty()) continue;
      const double now = get_time();
      if (mode_ == progress_mode::terminal) {
        draw(now);
      } else if (now - last_plain_ >= 10.0) {
        emit("readprep: " + line(now) + "\n");
        last_plain_ = now;
      }
    }
  }

  progress_mode mode_ = progress_mode::off;
  std::atomic<bool> quiet_notes_{false};
  int columns_ = 80;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread ticker_;
  bool stopping_ = false;
  bool shown_ = false;
  bool mid_line_ = false;  // standard output on the terminal ended without a newline
  bool lost_ = false;      // standard error cannot be written
  stdout_guard guard_;
  std::string task_, pass_;
  int pass_number_ = 1, passes_ = 1;
  int64_t total_ = -1;
  double task_start_ = 0, pass_start_ = 0, last_plain_ = 0;
  std::atomic<int64_t> reads_{0}, bytes_{0};
};

progress_meter& meter() {
  static progress_meter* m = new progress_meter;  // never destroyed: _Exit may end the run anytime
  return *m;
}
}  // namespace

progress_mode choose_progress_mode(bool silent, bool progress_flag, bool stderr_is_terminal) {
  if (silent) return progress_mode::off;
  if (stderr_is_terminal) return progress_mode::terminal;
  return progress_flag ? progress_mode::plain : progress_mode::off;
}
void progress_start(progress_mode mode) { meter().start(mode); }
void progress_stop() { meter().stop(); }
void progress_task(const std::string& task) { meter().task(task); }
void progress_pass(const std::string& pass, int number, int passes, int64_t total_reads) {
  meter().pass(pass, number, passes, total_reads);
}
void progress_reads(int64_t reads, int64_t bytes) { meter().reads(reads, bytes); }
void progress_note(const std::string& line) { meter().note(line); }
void progress_quiet_notes(bool quiet) { meter().quiet_notes(quiet); }
}  // namespace orv
