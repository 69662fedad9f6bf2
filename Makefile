# make demo: install what is missing, build, and run the example.
# make test: run every test (normal and sanitized builds, Python suites).
BUILD ?= build
JOBS := $(shell nproc)

.PHONY: demo test deps build clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	./scripts/demo $(BUILD)

test: deps
	./scripts/run-tests

clean:
	rm -rf $(BUILD) build-asan build-bench
