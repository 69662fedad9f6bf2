# make demo: install what is missing, build, and run the example.
# make test: run every test (normal and sanitized builds, Python suites, fuzzing).
# make bench: build the microbenchmarks in Release and run them (not part of the tests).
BUILD ?= build
JOBS := $(shell nproc)

.PHONY: demo test bench deps build clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	./scripts/demo $(BUILD)

test: deps
	./scripts/run-tests

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_BENCH=ON -DVORN_BUILD_TESTS=OFF >/dev/null
	cmake --build build-bench -j $(JOBS) --target list_bench
	./build-bench/bin/list_bench

clean:
	rm -rf $(BUILD) build-asan build-bench build-fuzz
