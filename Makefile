# make demo: install what is missing, build, and run the example.
# make test: run every test (normal and sanitized builds, Python suites, fuzzing).
# make bench: build the microbenchmarks in Release and run them (not part of the tests).
# make bench-native: the native-call round trip against a canned-reply responder (Release).
BUILD ?= build
BENCH_BUILD ?= build-bench
JOBS := $(shell nproc)

.PHONY: demo test bench bench-native deps build clean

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

bench-native: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_BENCH=ON -DVORN_BUILD_TESTS=OFF >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target native_bench
	$(BENCH_BUILD)/bin/native_bench

# Connect and login against the test server beside a raw client replaying the same bytes,
# plain and with TLS (Release; not part of the tests).
.PHONY: bench-connect
bench-connect: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_BENCH=ON -DVORN_BUILD_TESTS=OFF >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target connect_bench
	$(BENCH_BUILD)/bin/connect_bench

clean:
	rm -rf $(BUILD) build-asan build-bench build-fuzz
