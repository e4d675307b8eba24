// Read pairs for the duplicate-removal tests: named pairs, their FASTQ text and generated
// sets with copies.
#pragma once
#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace dupl_pairs {
using test_util::random_bases;

struct read_pair {
  std::string name, r1, r2;
};

inline std::string qual_for(const std::string& seq, size_t salt) {
  std::string q(seq.size(), 'I');
  for (size_t i = 0; i < q.size(); ++i) q[i] = static_cast<char>('#' + (i * 7 + salt) % 40);
  return q;
}

// The given pairs of the inputs as written, byte for byte: read 1 (first) or read 2.
inline std::string kept(const std::vector<read_pair>& pairs, const std::vector<size_t>& ids,
                        bool first) {
  std::vector<test_util::fq_rec> records;
  for (size_t i : ids) {
    const std::string& seq = first ? pairs[i].r1 : pairs[i].r2;
    records.push_back({pairs[i].name + (first ? "/1" : "/2"), seq, qual_for(seq, i)});
  }
  return test_util::fastq(records);
}

inline std::string fastq_of(const std::vector<read_pair>& pairs, bool first) {
  std::vector<size_t> all(pairs.size());
  std::iota(all.begin(), all.end(), size_t{0});
  return kept(pairs, all, first);
}

inline std::vector<size_t> all_but(size_t n, std::vector<size_t> dropped) {
  std::vector<size_t> ids;
  for (size_t i = 0; i < n; ++i)
    if (std::find(dropped.begin(), dropped.end(), i) == dropped.end()) ids.push_back(i);
  return ids;
}

inline std::vector<read_pair> random_pairs(std::mt19937& rng, size_t n, size_t len,
                                           const std::string& tag) {
  std::vector<read_pair> pairs;
  for (size_t i = 0; i < n; ++i)
    pairs.push_back({tag + std::to_string(i), random_bases(rng, len), random_bases(rng, len)});
  return pairs;
}

// Generated pairs with 15 % exact and near duplicates of earlier pairs.
inline std::vector<read_pair> with_duplicates(std::mt19937& rng, size_t n, size_t len,
                                              size_t* exact) {
  std::vector<read_pair> pairs;
  *exact = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && rng() % 100 < 15) {
      read_pair p = pairs[rng() % i];
      p.name = "dup" + std::to_string(i);
      if (rng() % 2) {
        for (int s = 1 + static_cast<int>(rng() % 3); s > 0; --s) {
          std::string& r = rng() % 2 ? p.r1 : p.r2;
          r[rng() % len] = "ACGT"[rng() & 3];
        }
      } else {
        ++*exact;
      }
      pairs.push_back(p);
    } else {
      // Named piecewise: GCC 12 misreads "r" + std::to_string(i) here (-Wrestrict).
      pairs.push_back({std::string("r").append(std::to_string(i)), random_bases(rng, len),
                       random_bases(rng, len)});
    }
  }
  return pairs;
}

}  // namespace dupl_pairs
