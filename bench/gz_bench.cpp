// The gzip libraries on the same FASTQ text: zlib (the baseline), ISA-L (igzip) and libdeflate,
// compressing 1 MiB members (as the outputs are cut) and inflating a whole file as a stream
// (libdeflate only whole buffers, which a reader of files larger than memory cannot use).
// Bytes/s are of uncompressed text; the "ratio" counter is compressed over uncompressed size.
// The program's own reader and writer are measured too: orv::input_stream over a gzip file and
// orv::output_file writing one.
#include <benchmark/benchmark.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <omp.h>
#include <zlib.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "read_bio_file.h"

namespace {
constexpr size_t kMember = size_t{1} << 20;

// 200000 records of 150 bases with qualities of a few levels, about 66 MB: FASTQ as the
// tasks write it.
const std::string& fastq_text() {
  static const std::string text = [] {
    std::mt19937 rng(11);
    std::string s;
    const char* qualities = "FFFF:F,FF#";
    for (int i = 0; i < 200000; ++i) {
      s += "@SIM:1:FCB:1:1101:" + std::to_string(i) + " 1:N:0:ATCACG\n";
      for (int j = 0; j < 150; ++j) s += "ACGT"[rng() & 3];
      s += "\n+\n";
      for (int j = 0; j < 150; ++j) s += qualities[rng() % 10];
      s += '\n';
    }
    return s;
  }();
  return text;
}

std::string gzip_members(const std::string& text, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  std::string out, member;
  for (size_t at = 0; at < text.size(); at += kMember) {
    const size_t n = std::min(kMember, text.size() - at);
    member.resize(libdeflate_gzip_compress_bound(c, n));
    member.resize(libdeflate_gzip_compress(c, text.data() + at, n, member.data(), member.size()));
    out += member;
  }
  libdeflate_free_compressor(c);
  return out;
}

void report(benchmark::State& state, size_t packed) {
  const auto& text = fastq_text();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(text.size());
}

// ---- compressing 1 MiB members, one thread ----

void BM_DeflateZlib(benchmark::State& state) {
  const auto& text = fastq_text();
  std::vector<unsigned char> out(compressBound(kMember) + 64);
  size_t packed = 0;
  for (auto _ : state) {
    packed = 0;
    for (size_t at = 0; at < text.size(); at += kMember) {
      z_stream z{};
      deflateInit2(&z, static_cast<int>(state.range(0)), Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + at));
      z.avail_in = static_cast<uInt>(std::min(kMember, text.size() - at));
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, Z_FINISH);
      packed += z.total_out;
      deflateEnd(&z);
    }
  }
  report(state, packed);
}
BENCHMARK(BM_DeflateZlib)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond);

void BM_DeflateIsal(benchmark::State& state) {
  const auto& text = fastq_text();
  const int level = static_cast<int>(state.range(0));
  std::vector<uint8_t> out(kMember + kMember / 2), level_buf(ISAL_DEF_LVL3_DEFAULT);
  size_t packed = 0;
  for (auto _ : state) {
    packed = 0;
    for (size_t at = 0; at < text.size(); at += kMember) {
      isal_zstream z;
      isal_deflate_stateless_init(&z);
      z.level = static_cast<uint32_t>(level);
      z.level_buf = level_buf.data();
      z.level_buf_size = static_cast<uint32_t>(level_buf.size());
      z.gzip_flag = IGZIP_GZIP;
      z.flush = NO_FLUSH;
      z.end_of_stream = 1;
      z.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(text.data() + at));
      z.avail_in = static_cast<uint32_t>(std::min(kMember, text.size() - at));
      z.next_out = out.data();
      z.avail_out = static_cast<uint32_t>(out.size());
      isal_deflate_stateless(&z);
      packed += z.total_out;
    }
  }
  report(state, packed);
}
BENCHMARK(BM_DeflateIsal)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_DeflateLibdeflate(benchmark::State& state) {
  const auto& text = fastq_text();
  size_t packed = 0;
  for (auto _ : state) packed = gzip_members(text, static_cast<int>(state.range(0))).size();
  report(state, packed);
}
BENCHMARK(BM_DeflateLibdeflate)->Arg(1)->Arg(3)->Arg(6)->Unit(benchmark::kMillisecond);

// ---- inflating a stream of members, one thread ----

void BM_InflateZlib(benchmark::State& state) {
  const std::string gz = gzip_members(fastq_text(), 6);
  std::vector<unsigned char> out(size_t{2} << 20);
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, 31);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    for (;;) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int ret = inflate(&z, Z_NO_FLUSH);
      if (ret == Z_STREAM_END) {
        if (z.avail_in == 0) break;
        inflateReset(&z);  // the next member
      } else if (ret != Z_OK) {
        state.SkipWithError("zlib inflate failed");
        break;
      }
    }
    inflateEnd(&z);
  }
  report(state, gz.size());
}
BENCHMARK(BM_InflateZlib)->Unit(benchmark::kMillisecond);

void BM_InflateIsal(benchmark::State& state) {
  const std::string gz = gzip_members(fastq_text(), 6);
  std::vector<uint8_t> out(size_t{2} << 20);
  auto st = std::make_unique<inflate_state>();
  for (auto _ : state) {
    isal_inflate_init(st.get());
    st->crc_flag = ISAL_GZIP;
    st->next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(gz.data()));
    st->avail_in = static_cast<uint32_t>(gz.size());
    for (;;) {
      st->next_out = out.data();
      st->avail_out = static_cast<uint32_t>(out.size());
      if (isal_inflate(st.get()) != ISAL_DECOMP_OK) {
        state.SkipWithError("isal inflate failed");
        break;
      }
      if (st->block_state == ISAL_BLOCK_FINISH) {
        if (st->avail_in == 0) break;
        uint8_t* next = st->next_in;
        const uint32_t avail = st->avail_in;
        isal_inflate_init(st.get());  // the next member
        st->crc_flag = ISAL_GZIP;
        st->next_in = next;
        st->avail_in = avail;
      }
    }
  }
  report(state, gz.size());
}
BENCHMARK(BM_InflateIsal)->Unit(benchmark::kMillisecond);

// ---- the program's reader and writer ----

void BM_InputStreamGzip(benchmark::State& state) {
  const std::string path = bench_util::scratch_subdir("gz") + "/in.fq.gz";
  const std::string gz = gzip_members(fastq_text(), 6);
  std::ofstream(path, std::ios::binary).write(gz.data(), static_cast<std::streamsize>(gz.size()));
  std::vector<char> block(size_t{1} << 20);
  for (auto _ : state) {
    orv::input_stream in(path);
    while (in.rdbuf()->sgetn(block.data(), static_cast<std::streamsize>(block.size())) > 0) {
    }
  }
  report(state, gz.size());
}
BENCHMARK(BM_InputStreamGzip)->Unit(benchmark::kMillisecond)->UseRealTime();

// The writer at 1, 2 and 8 threads (-pthreads): members compressed in parallel.
void BM_OutputFileGzip(benchmark::State& state) {
  const std::string path = bench_util::scratch_subdir("gz") + "/out.fq.gz";
  const auto& text = fastq_text();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    orv::output_file out;
    out.open(path, {});
    for (size_t at = 0; at < text.size(); at += 65536) out.write(text.substr(at, 65536));
    out.close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// The compression threads start with the first gzip output and keep their number: the one
// count per process is the largest, so the 1 and 2 rows are the writer's own limits only when
// run alone (--benchmark_filter=OutputFileGzip/1).
BENCHMARK(BM_OutputFileGzip)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace
