# Quick start on a fresh Debian machine: `make example` or `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build example test bench clean

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

example: build
	bash examples/run_example.sh $(BUILD)/readprep

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	$(BUILD)/readprep_bench

clean:
	rm -rf $(BUILD) out
