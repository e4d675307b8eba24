# Quick start on a fresh Debian machine, which may lack make: `bash scripts/example.sh` or
# `bash scripts/test.sh`; `make example` and `make test` run the same scripts. Each step is in
# one script: setup.sh installs, build.sh configures and builds (BUILD, JOBS).
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
STEP = BUILD='$(BUILD)' JOBS='$(JOBS)' bash scripts

.PHONY: setup configure build example test bench install clean workflow-example \
	check asan tsan fuzz check-setup

setup:
	bash scripts/setup.sh

configure:
	$(STEP)/build.sh --configure-only

build:
	$(STEP)/build.sh

# The example needs the program alone, not the tests or the benchmarks.
example:
	$(STEP)/example.sh

test:
	$(STEP)/test.sh

# The Snakemake workflow on workflow/config/samples.tsv (the example), results in out/workflow/.
workflow-example:
	$(STEP)/build.sh readprep
	bash scripts/setup.sh snakemake multiqc
	snakemake -s workflow/Snakefile --cores $(JOBS) \
	  --config readprep=$(abspath $(BUILD))/readprep outdir=out/workflow threads=4
	@echo "MultiQC report: out/workflow/multiqc_report.html; its general statistics:"
	@sed 's/readprep_mqc-generalstats-readprep-//g' out/workflow/multiqc_report_data/multiqc_general_stats.txt

# Checked builds (CI runs `make check FUZZ_SECONDS=5`): the whole suite under ASan + UBSan, the
# multi-threaded tests (every test whose name holds "Thread") under TSan, built with clang and
# LLVM's OpenMP runtime, and each fuzz target of tests/fuzz for FUZZ_SECONDS. Their packages
# are installed here, not by `make setup`, so that the quick start stays light; clang's
# sanitizer and fuzzer runtimes (libclang-rt-14-dev) are only recommended by clang, and
# libarcher, the OpenMP race checker TSan needs, comes with libomp-14-dev.
CHECK_PACKAGES = clang libomp-dev libomp-14-dev libclang-rt-14-dev
FUZZ_SECONDS ?= 60
TSAN_TESTS ?= Thread
SANITIZED = -DREADPREP_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo

check: asan tsan fuzz

check-setup: setup
	bash scripts/setup.sh $(CHECK_PACKAGES)

asan: setup
	cmake -S . -B build-asan -DREADPREP_ASAN=ON $(SANITIZED)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

tsan: check-setup
	CXX=clang++ cmake -S . -B build-tsan -DREADPREP_TSAN=ON $(SANITIZED)
	cmake --build build-tsan -j $(JOBS) --target unit_tests
	cd build-tsan && ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

fuzz: check-setup
	bash tests/fuzz/run_fuzz.sh $(FUZZ_SECONDS)

bench: build
	$(BUILD)/readprep_bench

# `make install PREFIX=$HOME/.local` puts readprep in PREFIX/bin.
install:
	$(STEP)/build.sh readprep
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz out
