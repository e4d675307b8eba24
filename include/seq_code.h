// Nucleotide codes, the byte tables of the per-letter rules, packed k-mers, reverse complements
// and the rolling k-mer scan.
// Pure functions: safe from any number of threads at once.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace orv {
// The byte tables of every per-letter rule: one load per letter, no branches, for the loops
// that touch every base of every batch.
namespace detail {
// Code of every byte: A=0 C=1 G=2 T=3 in either case, -1 for every other byte. A 256-entry
// table answers the upper-casing and range test of the 20-letter lookup in one load.
constexpr std::array<int8_t, 256> make_code_table() {
  std::array<int8_t, 256> t{};
  for (auto& c : t) c = -1;
  t['A'] = t['a'] = 0;
  t['C'] = t['c'] = 1;
  t['G'] = t['g'] = 2;
  t['T'] = t['t'] = 3;
  return t;
}
// Complement of every byte: the four bases in their own case, everything else other.
constexpr std::array<char, 256> make_complement_table(char other = 'n') {
  std::array<char, 256> t{};
  for (auto& c : t) c = other;
  t['A'] = 'T';
  t['C'] = 'G';
  t['G'] = 'C';
  t['T'] = 'A';
  t['a'] = 't';
  t['c'] = 'g';
  t['g'] = 'c';
  t['t'] = 'a';
  return t;
}
// Every byte upper-cased: a..z to A..Z, every other byte unchanged.
constexpr std::array<char, 256> make_upper_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<size_t>(c)] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return t;
}
// Class of every byte for the low-complexity counts: its code, 4 (ambiguous) when it has none.
constexpr std::array<uint8_t, 256> make_class_table() {
  constexpr std::array<int8_t, 256> code = make_code_table();
  std::array<uint8_t, 256> t{};
  for (size_t c = 0; c < 256; ++c) t[c] = code[c] < 0 ? 4 : static_cast<uint8_t>(code[c]);
  return t;
}
inline constexpr std::array<int8_t, 256> kCode = make_code_table();
inline constexpr std::array<char, 256> kComplement = make_complement_table();
inline constexpr std::array<char, 256> kUpper = make_upper_table();
inline constexpr std::array<uint8_t, 256> kClass = make_class_table();
}  // namespace detail

// Nucleotide code of a letter, -1 when it has none.
inline int nt_code(char letter) { return detail::kCode[static_cast<unsigned char>(letter)]; }

// Complement letter: A<->T, C<->G keeping case; every other byte becomes 'n'.
inline char complement(char letter) {
  return detail::kComplement[static_cast<unsigned char>(letter)];
}

// The letter upper-cased (ASCII letters only).
inline char upper(char letter) { return detail::kUpper[static_cast<unsigned char>(letter)]; }

// Class of a letter: its nucleotide code, 4 for every letter without one.
inline int base_class(char letter) { return detail::kClass[static_cast<unsigned char>(letter)]; }

// Packs the letters, the first in the high bits (ACGT -> 27). Returns false at the first
// letter without a code; out then holds the code of the letters before it. No length check:
// past 32 letters the first ones are shifted out.
inline bool str2ID(int64_t& out, std::string_view letters) {
  out = 0;
  for (char c : letters) {
    const int code = nt_code(c);
    if (code < 0) return false;
    out = static_cast<int64_t>((static_cast<uint64_t>(out) << 2) | static_cast<uint64_t>(code));
  }
  return true;
}

// k upper-case letters of a packed code; leading A's when k exceeds the letters packed.
inline std::string ID2Str(int64_t code, int32_t k) {
  if (k <= 0) return std::string();
  std::string s(static_cast<size_t>(k), 'A');
  for (int32_t i = k - 1; i >= 0; --i) {
    s[static_cast<size_t>(i)] = "ACGT"[code & 3];
    code >>= 2;  // arithmetic shift
  }
  return s;
}

// Packed code of the reverse complement of the k letters packed in code.
inline int64_t get_rvc_bits(int64_t code, int32_t k) {
  uint64_t result = 0;
  for (int32_t i = 0; i < k; ++i) {
    result = (result << 2) | (3 - static_cast<uint64_t>(code & 3));
    code >>= 2;
  }
  return static_cast<int64_t>(result);
}

// Reverse complement of a string by the complement table (non-bases become 'n').
inline std::string get_rvc_str(std::string s) {
  const size_t n = s.size();
  for (size_t i = 0; i < n / 2; ++i) {
    const char left = s[i];
    s[i] = complement(s[n - 1 - i]);
    s[n - 1 - i] = complement(left);
  }
  if (n % 2) s[n / 2] = complement(s[n / 2]);
  return s;
}

// The rolling k-mer scan. Calls sink(p, fwd, rc) for every k-letter window of s whose letters
// all have a code, by increasing start p: fwd is the window's packed code, rc the code of its
// reverse complement (left 0 unless kWithRc: a scan that needs the forward code alone skips
// it). A sink that returns bool stops the scan by returning true. One table lookup per letter;
// a letter without a code skips every window that holds it. k outside [1, 16] gives nothing.
template <bool kWithRc = true, class Sink>
inline void for_each_kmer(std::string_view s, int32_t k, Sink&& sink) {
  const size_t len = s.size();
  if (k < 1 || k > 16 || static_cast<size_t>(k) > len) return;
  const size_t kk = static_cast<size_t>(k);
  const uint32_t mask = k >= 16 ? 0xffffffffu : ((1u << (2 * k)) - 1u);
  const unsigned shift = 2u * static_cast<unsigned>(k - 1);
  const size_t last = len - kk;
  uint32_t fwd = 0, rc = 0;
  bool valid = false;
  size_t p = 0;
  while (p <= last) {
    if (!valid) {
      fwd = 0;
      size_t i = 0;
      for (; i < kk; ++i) {
        const int c = nt_code(s[p + i]);
        if (c < 0) break;
        fwd = (fwd << 2) | static_cast<uint32_t>(c);
      }
      if (i < kk) {
        p += i + 1;  // no window holding the invalid letter can be valid
        continue;
      }
      if constexpr (kWithRc) rc = static_cast<uint32_t>(get_rvc_bits(fwd, k));
      valid = true;
    } else {
      const int c = nt_code(s[p + kk - 1]);
      if (c < 0) {
        valid = false;
        p += kk;
        continue;
      }
      fwd = ((fwd << 2) | static_cast<uint32_t>(c)) & mask;
      if constexpr (kWithRc) rc = (rc >> 2) | ((3u - static_cast<uint32_t>(c)) << shift);
    }
    if constexpr (std::is_same_v<decltype(sink(p, fwd, rc)), bool>) {
      if (sink(p, fwd, rc)) return;
    } else {
      sink(p, fwd, rc);
    }
    ++p;
  }
}

// The canonical (smaller of forward and reverse complement) unsigned 32-bit codes of every
// k-mer of s whose letters all have a code, in position order, written through sink (an
// output iterator or anything supporting *sink++ = code). 1 <= k <= 16.
template <class Sink>
inline void get_bitkmer(std::string_view s, Sink sink, int32_t k) {
  for_each_kmer(s, k,
                [&sink](size_t, uint32_t fwd, uint32_t rc) { *sink++ = fwd < rc ? fwd : rc; });
}

// The letter the case rule rewrites in a non-empty s: 'N' when its first letter is upper case,
// otherwise 'n'.
inline char case_rule_letter(std::string_view s) { return s[0] >= 'A' && s[0] <= 'Z' ? 'N' : 'n'; }

// Case rule applied before seeding, sketching or indexing: when the first letter is an
// upper-case letter every 'N' becomes 'A', otherwise every 'n' becomes 'a'.
inline void apply_case_rule(std::string& s) {
  if (s.empty()) return;
  const char from = case_rule_letter(s);
  const char to = from == 'N' ? 'A' : 'a';
  for (char& c : s)
    if (c == from) c = to;
}

// True when apply_case_rule would change a letter of s.
inline bool changed_by_case_rule(std::string_view s) {
  return !s.empty() && s.find(case_rule_letter(s)) != std::string_view::npos;
}
}  // namespace orv
