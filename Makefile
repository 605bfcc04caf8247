# Front door of the build. Every target installs what it needs first.
#   make test       build everything (default preset) and run every test
#   make test-asan  the same under AddressSanitizer and UBSan
#   make demo       build, then a scripted tour of the command
#   make bench      benchmarks, reported as ratios against references
#   make fuzz       every fuzz target for FUZZ_SECONDS each (default 60)

FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)

.PHONY: all build test test-asan demo bench fuzz clean

all: build

build:
	scripts/setup test
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default -j $(JOBS)

test-asan:
	scripts/setup test
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

demo: build
	scripts/demo build/default

bench:
	scripts/setup bench
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	scripts/bench build/bench

fuzz:
	scripts/setup fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	scripts/fuzz build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
