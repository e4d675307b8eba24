# Quick start on a fresh Debian machine: `make example` or `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: setup configure build example test bench install clean workflow-example

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The example needs the program alone, not the tests or the benchmarks.
example: configure
	cmake --build $(BUILD) -j $(JOBS) --target readprep
	bash examples/run_example.sh $(BUILD)/readprep

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The Snakemake workflow on workflow/config/samples.tsv (the example), results in out/workflow/.
workflow-example: configure
	cmake --build $(BUILD) -j $(JOBS) --target readprep
	bash scripts/setup.sh snakemake multiqc
	snakemake -s workflow/Snakefile --cores $(JOBS) \
	  --config readprep=$(abspath $(BUILD))/readprep outdir=out/workflow threads=4
	@echo "MultiQC report: out/workflow/multiqc_report.html; its general statistics:"
	@sed 's/readprep_mqc-generalstats-readprep-//g' out/workflow/multiqc_report_data/multiqc_general_stats.txt

bench: build
	$(BUILD)/readprep_bench

# `make install PREFIX=$HOME/.local` puts readprep in PREFIX/bin.
install: configure
	cmake --build $(BUILD) -j $(JOBS) --target readprep
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) out
