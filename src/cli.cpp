// The command line: the option table and its parsing, the usage, help and version texts, and
// the echo of a run's settings.
#include "parameter.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver.h"
#include "orv_utils.h"
#include "version.h"

namespace {
const std::string kDashes(56, '-');
// Far more worker threads than a machine runs: beyond some tens of thousands the runtime
// cannot start them and the process crashes in the first parallel loop.
constexpr int32_t kMaxThreads = 1024;

// Prints text as it is and ends the run: the parser's own failures carry no "[EXIT]: ".
[[noreturn]] void leave(const std::string& text) {
  // The flush must come before end_process: in the normal build that calls std::_Exit, which
  // flushes no stream, so text still buffered would be lost.
  std::cout << text << std::flush;
  orv::detail::end_process(1, text);
}

// Like atoi (optional blanks, optional sign, decimal digits, else 0), but a value beyond the
// 32-bit range saturates instead of wrapping into a small, valid-looking number.
int32_t read_int(const std::string& text) {
  // Reading stops at the first character that is no digit, so "12x" gives 12 and "x" gives 0. With
  // a 64-bit long, 4294967297 would become 1 in a plain cast; the tests below turn it into
  // INT32_MAX instead.
  const long v = std::strtol(text.c_str(), nullptr, 10);  // strtol saturates at long's range
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// split drops empty pieces: "a,,b" gives two items, and "" or "," gives none.
std::vector<std::string> items(const std::string& value) {
  std::vector<std::string> list;
  split(',', value, std::back_inserter(list));
  return list;
}

// Adds to what the list already holds, so a list flag given twice grows its list instead of
// replacing it.
void append_items(std::vector<std::string>& list, const std::string& value) {
  split(',', value, std::back_inserter(list));
}

// Values that would break the algorithms stop the run where the flag is parsed.
int32_t at_least_one(const char* flag, const std::string& value) {
  // Text that is no number reads as 0 and is therefore refused here too.
  const int32_t v = read_int(value);
  if (v < 1) abording(std::string(flag) + " should be >= 1\n type -h to get options");
  return v;
}

// Unlike at_least_one, a bad value does not stop the run: it warns and falls back to reset. The
// fallback is the fixed number passed in, not the earlier setting, so -lc_n 40 followed by -lc_n 0
// ends at 30.
int32_t percentage(const std::string& value, int32_t reset, const char* message) {
  const int32_t v = read_int(value);
  if (v >= 1 && v <= 100) return v;
  warning(message);
  return reset;
}

// The help hint of the extension flags' messages.
const char kHelpHint[] = "\n type --help to get options";

// Where an extension flag's value breaks its rule, the run stops with the rule's message.
int64_t checked(const cli::checked_t& c) {
  // abording does not return, so a value is handed on only when error is empty; in a refused
  // result the value field means nothing.
  if (!c.error.empty()) abording(c.error + kHelpHint);
  return c.value;
}

// A flag that takes one value. apply parses the value, checks it and stores it in the Parameter;
// it is a plain function pointer, so the lambdas in the table must capture nothing.
struct option_t {
  const char* flag;
  void (*apply)(Parameter&, const std::string& value);
  bool extension = false;  // beyond the usage text of -h: strict values, given at most once
};

// Handlers run in command-line order, and their checks see what earlier flags stored. Rows that
// leave out the last field are not extensions and may be repeated: the list flags that use
// append_items then accumulate, while flags that assign keep the last value.
const option_t kOptions[] = {
    {"-ipfq",
     [](Parameter& p, const std::string& v) {
       // The evenness test covers the whole list after this flag, not just the new names. Mates
       // must therefore come in the same value: "-ipfq a -ipfq b" stops at the first flag, when
       // the list holds one name.
       append_items(p.ipfq, v);
       if (p.ipfq.size() % 2 != 0)
         abording("pfq should contain even number of files\n type -h to get options");
     }},
    {"-isfq", [](Parameter& p, const std::string& v) { append_items(p.isfq, v); }},
    {"-fa", [](Parameter& p, const std::string& v) { append_items(p.fa, v); }},
    {"-opfq",
     [](Parameter& p, const std::string& v) {
       // The names accumulate before the count is tested, so a second -opfq with two more names
       // makes four and stops the run.
       append_items(p.opfq, v);
       if (p.opfq.size() != 2)
         abording("-opfq should be 2 paired fastq files\n type -h to get options");
     }},
    {"-osfq", [](Parameter& p, const std::string& v) { p.osfq = v; }},
    {"-tasks",
     [](Parameter& p, const std::string& v) {
       // Codes are gathered apart and assigned at the end, so a later -tasks replaces the list
       // rather than extending it. Order and repeats are kept as typed.
       std::vector<uint8_t> codes;
       for (const auto& item : items(v)) {
         const int code = driver::task_code(item);
         if (code < 0) leave("task: " + item + "unrecognized\n");
         codes.push_back(static_cast<uint8_t>(code));
       }
       p.tasks = codes;
     }},
    {"-batch",
     [](Parameter& p, const std::string& v) {
       // Text that is no number reads as 0, so it too ends up as 10000 with a warning.
       p.batch = read_int(v);
       if (p.batch <= 9999) {
         warning("-batch is too small, batch is reset to 10k");
         p.batch = 10000;
       }
     }},
    {"-pthreads",
     [](Parameter& p, const std::string& v) {
       // The upper test relies on read_int saturating: a huge count arrives as INT32_MAX and is
       // refused, instead of wrapping to something within the limit.
       p.pthreads = at_least_one("-pthreads", v);
       if (p.pthreads > kMaxThreads)
         abording("-pthreads should be <= " + std::to_string(kMaxThreads) +
                  "\n type -h to get options");
     }},
    {"-w", [](Parameter& p, const std::string& v) { p.w = at_least_one("-w", v); }},
    {"-w2", [](Parameter& p, const std::string& v) { p.w2 = at_least_one("-w2", v); }},
    {"-lc_n",
     [](Parameter& p, const std::string& v) {
       p.lc_n = percentage(v, 30, "-lc_n in [1, 100],  reset to 30");
     }},
    {"-lc_mono",
     [](Parameter& p, const std::string& v) {
       p.lc_mono = percentage(v, 50, "-lc_mono in [1, 100] reset to 50");
     }},
    {"-lc_di",
     [](Parameter& p, const std::string& v) {
       p.lc_di = percentage(v, 80, "-lc_di in [1, 100], reset to 80");
     }},
    {"-drm_op", [](Parameter& p, const std::string& v) { append_items(p.drm.op, v); }},
    {"-drm_perc_sim",
     [](Parameter& p, const std::string& v) {
       // A low value is raised to the floor of 95, not to the default of 98 that the usage text
       // gives.
       p.drm.perc_sim = read_int(v);
       if (p.drm.perc_sim <= 94) {
         warning("-drm_perc_sim is too small, it is reset to 95");
         p.drm.perc_sim = 95;
       }
     }},
    {"-prm_op",
     [](Parameter& p, const std::string& v) {
       // The names go through a local list and are then assigned, so a repeated -prm_op replaces
       // the pair, where -drm_op would add to its list.
       const std::vector<std::string> names = items(v);
       if (names.size() != 2)
         abording("-prm_op requires 2 output fq files\n type -h to get options");
       p.prm.op = {names[0], names[1]};
     }},
    {"-prm_os", [](Parameter& p, const std::string& v) { p.prm.os = v; }},
    {"-trm_vecfa", [](Parameter& p, const std::string& v) { p.trm.vecfa = v; }},
    {"-trm_op", [](Parameter& p, const std::string& v) { append_items(p.trm.op, v); }},
    {"-trm_os", [](Parameter& p, const std::string& v) { append_items(p.trm.os, v); }},
    {"-trm_min_match",
     [](Parameter& p, const std::string& v) {
       p.trm.min_match = at_least_one("-trm_min_match", v);
     }},
    {"-trm_min_rlen", [](Parameter& p, const std::string& v) { p.trm.min_rlen = read_int(v); }},
    {"-trm_q", [](Parameter& p, const std::string& v) { p.trm.q = read_int(v); }},
    {"-fe_k",
     [](Parameter& p, const std::string& v) {
       // A value that is no number reads as 0 and fails the lower bound.
       p.fe_k = read_int(v);
       if (p.fe_k < 1 || p.fe_k > 16) abording("-fe_k in [1, 16]\n type -h to get options");
     }},
    {"-json",
     [](Parameter& p, const std::string& v) {
       // An empty json string stands for "not given" in printSpec, so an empty argument has to be
       // refused here.
       if (v.empty()) abording("-json needs a file name\n type --help to get options");
       p.json = v;
     },
     true},
    {"-fe_tsv",
     [](Parameter& p, const std::string& v) {
       // The constructor and printSpec both take an empty fe_tsv as "not given"; an empty argument
       // would silently switch the table off.
       if (v.empty()) abording("-fe_tsv needs a file name\n type --help to get options");
       p.fe_tsv = v;
     },
     true},
    {"-gz_level",
     [](Parameter& p, const std::string& v) {
       // Two wordings result: 12 is well formed but out of range and gets the message below, while
       // "6x" is malformed and gets the general one through checked.
       const cli::checked_t c = cli::whole_number("-gz_level", v, 1, 9);
       // The range's own wording came first, and scripts may match it.
       if (c.out_of_range) abording("-gz_level in [1, 9]\n type --help to get options");
       p.gz_level = static_cast<int32_t>(checked(c));
     },
     true},
    {"-trm_mode",
     [](Parameter& p, const std::string& v) {
       // cli::mode returns the word's position, which is cast straight to the enum. The words must
       // stay in the order of the enumerators' values: "vector" gives 0 and "adapter" gives 1.
       p.trm.mode =
           static_cast<trim_mode>(checked(cli::mode("-trm_mode", v, {"vector", "adapter"})));
     },
     true},
    {"-trm_adapter_min",
     [](Parameter& p, const std::string& v) {
       p.trm.adapter_min =
           static_cast<int32_t>(checked(cli::whole_number("-trm_adapter_min", v, 1, 32)));
     },
     true},
    {"-lc_mode",
     [](Parameter& p, const std::string& v) {
       // As with -trm_mode, the word order has to match the values of lc_mode_t.
       p.lc_mode =
           static_cast<lc_mode_t>(checked(cli::mode("-lc_mode", v, {"composition", "entropy"})));
     },
     true},
    {"-lc_entropy",
     [](Parameter& p, const std::string& v) {
       p.lc_entropy = static_cast<int32_t>(checked(cli::whole_number("-lc_entropy", v, 0, 100)));
     },
     true},
    {"-max_memory",
     [](Parameter& p, const std::string& v) {
       // The bounds are 64 * 2^20 and 2^44 bytes, which size_text shows as 64M and 16384G. The
       // int64_t operands matter: 2^44 does not fit a 32-bit int.
       p.drm.max_memory = checked(cli::size("-max_memory", v, int64_t{64} << 20, int64_t{1} << 44));
     },
     true},
    {"-prm_mode",
     [](Parameter& p, const std::string& v) {
       // The word order has to match the values of merge_mode.
       p.prm.mode =
           static_cast<merge_mode>(checked(cli::mode("-prm_mode", v, {"design", "strict"})));
     },
     true},
};

// The extension switches and the setting each turns on.
struct switch_t {
  // A flag without a value. A pointer to member fits one class, so settings inside drm and prm
  // need pointer types of their own; a row sets the one that applies and leaves the others null.
  const char* flag;
  bool Parameter::*field = nullptr;
  bool drm_t::*drm_field = nullptr;
  bool prm_t::*prm_field = nullptr;
};
const switch_t kExtensionSwitches[] = {
    {"-progress", &Parameter::progress},
    {"-nosync", &Parameter::nosync},
    {"-drm_swapped", nullptr, &drm_t::swapped},
    {"-prm_stagger", nullptr, nullptr, &prm_t::stagger},
    {"-prm_keep_orientation", nullptr, nullptr, &prm_t::keep_orientation},
};
// Null means that the token is no extension switch, and the constructor then looks it up in
// kOptions.
const switch_t* extension_switch(const std::string& token) {
  for (const auto& s : kExtensionSwitches)
    if (token == s.flag) return &s;
  return nullptr;
}

// Shown alone by printUsage and ahead of kExtensions by printHelp. The limits and defaults are
// typed by hand, so a changed check in kOptions, such as the 16 of -fe_k, needs its line here
// changed as well.
const char kUsage[] =
    "\n"
    "--------------------------------------------------------\n"
    "Parameters\n"
    "-ipfq: comma separated input paired fastq files; the ith and (i+1)th files form a pair "
    "(i is an odd number)\n"
    "-isfq: comma separated input single end fastq files\n"
    "-fa: comma separated input single end fasta files\n"
    "-opfq: comma separated final 2 output fastq paired files\n"
    "-osfq: final output singleton fastq file\n"
    "-batch: default 500000; number of sequence (pairs) to be loaded in the memory (>=10000)\n"
    "-pthreads: default 8; number of cores to use\n"
    "-w, -w2: default 17, 5; sketching window sizes\n"
    "-lc_n, -lc_mono, -lc_di: default 30, 50, 80; defining low complexity sequence\n"
    "\tmax percentage of ambiguous bases, mono nucleotides, and dinucleotides\n"
    "-tasks: default DupRm,Trim,PairedReadMerge,SFrqEst; \n"
    "\ta list of comma separated tasks {DupRm, Trim, PairedReadMerge, SFrqEst}\n"
    "-silent: default false; no screen print-out\n"
    "-noclean: default false; do not remove intermediate files\n"
    "\n"
    "TASK: DupRm\n"
    "-drm_op: comma separated output paired fq files post dup rm\n"
    "-drm_perc_sim: default 98; percent similarity\n"
    "\n"
    "TASK: PairedReadMerge\n"
    "-prm_op: 2 comma separated output unmerged fq files\n"
    "-prm_os: merged single-end fq file\n"
    "\n"
    "TASK: Trim\n"
    "-trm_vecfa: input fasta file storing vectors/primers\n"
    "-trm_op: comma separated output fq paired files\n"
    "-trm_os: merged single-end fq files\n"
    "-trm_min_match: default 13; min match b/t vector and a read to be trimmed\n"
    "-trm_min_rlen: default 70; min read length post-trimming\n"
    "-trm_q: default 2 (ASCII 35 #); min phred score (ASCII >= 33)\n"
    "\n"
    "TASK: SFrqEst -- sequence frequency estimation\n"
    "-fe_k: default 14 (<= 16); substring length to calibrate\n"
    "\n"
    "----------------------------------------------------------\n";

// What --help adds to the usage text: the flags beyond it.
const char kExtensions[] =
    "\n"
    "Extensions\n"
    "--help: this text\n"
    "--version: the program's version\n"
    "clean: as the first argument, the short interface: readprep clean --help\n"
    "-json: run report file (JSON): parameters, inputs, each task's figures, finals\n"
    "-fe_tsv: per-read estimates as a tab-separated file: file, index, read name, estimate\n"
    "\t(gzip when the name ends in .gz); needs SFrqEst in -tasks\n"
    "-progress: default false; progress lines on standard error even when it is no terminal\n"
    "\t(a terminal shows a progress line unless -silent)\n"
    "-gz_level: default 1; gzip level, 1 (fastest) to 9 (smallest), of the outputs whose\n"
    "\tnames end in .gz (every input is read plain or gzip, whatever its name)\n"
    "-nosync: default false; do not wait for the final outputs to reach the disk before\n"
    "\treporting success (faster on a slow disk; a crash of the machine soon after the run\n"
    "\tmay then lose them, as with most tools)\n"
    "-trm_mode: default vector; vector: the vector trimming above; adapter: every sequence\n"
    "\tof -trm_vecfa is a 3' adapter, the read cut at its first base, pairs by their overlap\n"
    "-trm_adapter_min: default 3; in adapter mode, the shortest adapter start cut at the 3' end\n"
    "\tof a single-end read (in a pair the insert overlap confirms pieces of any length)\n"
    "-lc_mode: default composition; composition: the -lc_mono and -lc_di tests; entropy: a\n"
    "\ttest by sequence entropy in their place (-lc_n stays)\n"
    "-lc_entropy: default 50; in entropy mode, percent of the highest score below which a\n"
    "\tsequence is of low complexity\n"
    "-drm_swapped: default false; a pair and its copy with the mates exchanged are duplicates\n"
    "-max_memory: default none; DupRm's memory cap (64M to 16384G, as 1536M or 8G): past it\n"
    "\tthe seeds go to sorted files beside -drm_op's first file, the result unchanged;\n"
    "\t8 bytes a pair stay in memory whatever the cap\n"
    "-prm_mode: default design; design: the overlap rule above; strict: overlaps scored by\n"
    "\ttheir qualities, fewer wrong merges\n"
    "-prm_stagger: default false; an insert shorter than the reads merges to the insert alone\n"
    "-prm_keep_orientation: default false; unmerged read 2 written as it came in (not\n"
    "\treverse-complemented)\n"
    "\n"
    "----------------------------------------------------------\n";
}  // namespace

// Walks the arguments from left to right, storing settings as it goes. Bad input ends the process
// inside the loop or in the checks after it, so a constructor that returns has passed them all.
Parameter::Parameter(int count, char** vector) : argc(count), argv(vector) {
  char* program = argc > 0 ? argv[0] : nullptr;
  // An extension flag given twice is refused: which of the two was meant cannot be known.
  auto once = [this](const std::string& flag) {
    // given serves two ends: it catches the repeat here, and printSpec later uses it to echo just
    // the modes that were typed. The older flags never enter it.
    if (!given.insert(flag).second) abording(flag + " given twice" + kHelpHint);
  };
  for (int i = 1; i < argc;) {
    const std::string token = argv[i];
    // These requests act as soon as they are reached, so a bad value earlier on the line stops the
    // run first. After a flag that takes a value they are no requests at all: "-osfq -h" names a
    // file "-h".
    if (token == "-h" || token == "--h") printUsage(program);
    if (token == "--help") printHelp();
    if (token == "--version") printVersion();
    if (token == "-silent" || token == "-noclean") {
      (token == "-silent" ? silent : noclean) = true;
      // No value follows, so the step is one argument. These two do not pass through once and may
      // be repeated.
      ++i;
      continue;
    }
    if (const switch_t* s = extension_switch(token)) {
      once(token);
      // The null tests are needed because applying a null pointer to member is undefined
      // behaviour.
      if (s->field) this->*(s->field) = true;
      if (s->drm_field) drm.*(s->drm_field) = true;
      if (s->prm_field) prm.*(s->prm_field) = true;
      ++i;
      continue;
    }
    const option_t* option = nullptr;
    for (const auto& o : kOptions)
      if (token == o.flag) option = &o;
    // leave does not return, so option is non-null from here on.
    if (!option) leave("flag: " + token + " is unknown\n" + " type -h to get options\n");
    // The flag is last on the line and has no value; the usage text is shown and the process ends
    // with status 1.
    if (i + 1 >= argc) printUsage(program);
    // Runs before apply, so a repeated extension flag is reported as such even when its second
    // value is malformed.
    if (option->extension) once(token);
    option->apply(*this, argv[i + 1]);
    i += 2;
  }
  // Checked once the whole line is read: -tasks may come after -fe_tsv.
  if (!fe_tsv.empty() && std::find(tasks.begin(), tasks.end(), SFrqEst) == tasks.end())
    abording(
        "-fe_tsv needs SFrqEst in -tasks: only SFrqEst makes the estimates\n type --help "
        "to get options");
  // More than an echo: printSpec also enforces the required -opfq and -osfq, so it has to be
  // called for silent runs too.
  printSpec(program);
}

namespace cli {
namespace {
// The digits of text as a number; false where text is not [0-9]+. over: the number passes
// limit (value is then meaningless): well formed, but outside any range.
bool digits_value(std::string_view text, int64_t limit, int64_t& value, bool& over) {
  // Stricter than read_int: signs, blanks and trailing text are refused. On this early return
  // value and over are left untouched.
  if (text.empty()) return false;
  value = 0;
  over = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    // Tests before multiplying, since signed overflow is undefined. With limit 25 and value 2, a
    // '5' gives (25-5)/10 = 2 and passes, while a '6' gives (25-6)/10 = 1 and sets over. The loop
    // goes on after that, so a later non-digit still makes the text malformed rather than out of
    // range.
    over = over || value > (limit - (c - '0')) / 10;
    if (!over) value = value * 10 + (c - '0');
  }
  return true;
}

// Builds a failed result such as "-gz_level: 6x is not a whole number from 1 to 9". A non-empty
// error is what marks failure.
checked_t refused(std::string_view flag, std::string_view text, const std::string& rule,
                  bool out_of_range = false) {
  checked_t c;
  c.error = std::string(flag) + ": " + std::string(text) + " is not " + rule;
  c.out_of_range = out_of_range;
  return c;
}
}  // namespace

std::string size_text(int64_t bytes) {
  // Tries the largest unit first and uses it only if it divides exactly: 8192M comes out as 8G,
  // but 1536M stays 1536M because it is one and a half G. Zero divides by every unit and is kept
  // out, so it prints as plain 0.
  for (const auto& [unit, shift] : {std::pair{'G', 30}, std::pair{'M', 20}, std::pair{'K', 10}})
    if (bytes != 0 && bytes % (int64_t{1} << shift) == 0)
      return std::to_string(bytes >> shift) + unit;
  return std::to_string(bytes);
}

checked_t whole_number(std::string_view flag, std::string_view text, int64_t lo, int64_t hi) {
  const std::string rule =
      "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
  int64_t v = 0;
  bool over = false;
  // "-1" lands here as malformed, not out of range, because the minus sign is no digit.
  if (!digits_value(text, INT64_MAX, v, over)) return refused(flag, text, rule);
  if (over || v < lo || v > hi) return refused(flag, text, rule, true);
  return {v, "", false};
}

// Takes digits followed by one capital K, M or G, with both bounds inclusive and in bytes. A bare
// byte count or a lower-case unit is refused.
checked_t size(std::string_view flag, std::string_view text, int64_t lo, int64_t hi) {
  const std::string rule = "a size from " + size_text(lo) + " to " + size_text(hi) +
                           " (a whole number followed by K, M or G)";
  const char unit = text.empty() ? '\0' : text.back();
  const int shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : -1;
  int64_t v = 0;
  bool over = false;
  // The shift test comes first so that empty text never reaches size() - 1. Limiting the digits to
  // INT64_MAX >> shift guarantees that the shifts below cannot overflow. A lone "G" leaves no
  // digits and is refused.
  if (shift < 0 || !digits_value(text.substr(0, text.size() - 1), INT64_MAX >> shift, v, over))
    return refused(flag, text, rule);
  // over has to be tested first, since v means nothing once it is set.
  if (over || (v << shift) < lo || (v << shift) > hi) return refused(flag, text, rule, true);
  v <<= shift;
  return {v, "", false};
}

// The match is exact, including case, and the result is the position in words, which callers cast
// to an enum.
checked_t mode(std::string_view flag, std::string_view text,
               const std::vector<std::string_view>& words) {
  for (size_t i = 0; i < words.size(); ++i)
    if (text == words[i]) return {static_cast<int64_t>(i), "", false};
  std::string rule = words.size() > 1 ? "one of " : "";
  for (size_t i = 0; i < words.size(); ++i) {
    // Puts ", " between words and " or " before the last: three words a, b, c read "one of a, b or
    // c", and two read "one of vector or adapter".
    rule += i == 0 ? "" : i + 1 < words.size() ? ", " : " or ";
    rule += words[i];
  }
  return refused(flag, text, rule);
}
}  // namespace cli

// Ends with status 1 even when -h asked for the text, unlike --help, which ends with 0 once its
// text is written.
void Parameter::printUsage(char*) {
  std::cout << kUsage << std::flush;
  orv::detail::end_process(1, "usage");
}

orv::output_settings Parameter::output() const {
  orv::output_settings settings;
  // Zero means that -gz_level was not given, as the flag accepts 1 to 9; the default in
  // output_settings then stands.
  if (gz_level != 0) settings.gz_level = gz_level;
  settings.sync = !nosync;
  return settings;
}

void Parameter::printHelp() {
  std::cout << kUsage << kExtensions << std::flush;
  // The stream is tested after the flush, so a failed write, for instance to a full disk, turns
  // into status 1.
  orv::detail::end_process(std::cout ? 0 : 1, "help");
}

void Parameter::printVersion() {
  std::cout << "readprep " << READPREP_VERSION;
  if (READPREP_COMMIT[0] != '\0') std::cout << " (commit " << READPREP_COMMIT << ")";
  std::cout << "\n" << std::flush;
  orv::detail::end_process(std::cout ? 0 : 1, "version");
}

// Echoes the settings and makes the last required checks on the way. silent mutes the echo lambda
// but not the checks, which stop the run either way.
void Parameter::printSpec(char* program) {
  const std::string sep = "\n\t";
  auto echo = [this](const std::string& piece) {
    if (!silent) std::cout << piece;
  };
  // program is null when argc is 0, and appending a null char pointer to a string is undefined,
  // hence the fallback.
  echo("\n" + kDashes + "\n" + "Running command: \n" + (program ? program : ""));
  if (!ipfq.empty()) echo(sep + " -ipfq " + joined(ipfq));
  if (!isfq.empty()) echo(sep + " -isfq " + joined(isfq));
  if (!fa.empty()) echo(sep + " -fa " + joined(fa));
  if (opfq.size() != 2) abording("-opfq not not specified\n type -h to get options");
  echo(sep + " -opfq " + joined(opfq));
  if (osfq.empty()) abording("-osfq not not specified\n type -h to get options");
  echo(sep + " -osfq " + osfq);
  echo(sep + " -batch " + std::to_string(batch) + sep + " -pthreads " + std::to_string(pthreads) +
       sep + " -w " + std::to_string(w) + sep + " -w2 " + std::to_string(w2) + sep + " -lc_n " +
       std::to_string(lc_n) + sep + " -lc_mono " + std::to_string(lc_mono) + sep + " -lc_di " +
       std::to_string(lc_di));
  std::string task_names;
  // Calls the tasks' own echoes in list order while collecting their names for the -tasks line at
  // the end. A task listed twice is echoed twice.
  for (const uint8_t code : tasks) {
    const driver::task_t& task = driver::task_row(code);
    if (!task_names.empty()) task_names += ',';
    task_names += task.name;
    task.echo(*this);
  }
  // The extensions only when given, so that the echo of every other command line stays.
  if (!json.empty()) echo(sep + " -json " + json);
  if (!fe_tsv.empty()) echo(sep + " -fe_tsv " + fe_tsv);
  if (progress) echo(sep + " -progress");
  if (gz_level != 0) echo(sep + " -gz_level " + std::to_string(gz_level));
  if (nosync) echo(sep + " -nosync");
  // Rows with an empty value are switches and print as the flag alone. Whether a row prints
  // depends on given, not on its value, so a default typed out, such as "-trm_mode vector", is
  // echoed too. The order is that of this table, not of the command line.
  const std::vector<std::pair<const char*, std::string>> modes = {
      {"-trm_mode", trm.mode == trim_mode::adapter ? "adapter" : "vector"},
      {"-trm_adapter_min", std::to_string(trm.adapter_min)},
      {"-lc_mode", lc_mode == lc_mode_t::entropy ? "entropy" : "composition"},
      {"-lc_entropy", std::to_string(lc_entropy)},
      {"-drm_swapped", ""},
      {"-max_memory", cli::size_text(drm.max_memory)},
      {"-prm_mode", prm.mode == merge_mode::strict ? "strict" : "design"},
      {"-prm_stagger", ""},
      {"-prm_keep_orientation", ""}};
  for (const auto& [flag, value] : modes)
    if (given.count(flag)) echo(sep + " " + flag + (value.empty() ? "" : " " + value));
  echo(sep + " -tasks " + task_names + "\n" + kDashes + "\n\n");
}
