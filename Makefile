# Shorthands for the scripts, once make is installed (scripts/demo installs it):
# make demo: install what is missing, build, and run the example (scripts/demo).
# make test: run every test (scripts/run-tests: normal and sanitized builds, Python suites, fuzzing).
# make build: install what the tests need and build everything into build/.
# make bench: build the microbenchmarks in Release and run them (not part of the tests).
# make bench-native: the native-call round trip against a canned-reply responder (Release).
# make bench-python: the same round trip from Python (vorn.VORN.get), the package installed into
#   build-bench/python-env; with redis-server and python3-redis installed, a redis-py GET beside it.
# make bench-sql: a cached prepared query's round trip through the cursor, the same way (Release).
BUILD ?= build
BENCH_BUILD ?= build-bench
JOBS := $(shell nproc)

.PHONY: demo test bench bench-native bench-python bench-sql bench-batch bench-gateway deps build clean

deps:
	./scripts/install-deps test

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_BUILD_TESTS=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

demo:
	VORN_BUILD_DIR=$(BUILD) ./scripts/demo

test:
	VORN_BUILD_DIR=$(BUILD) ./scripts/run-tests

bench:
	./scripts/install-deps bench
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_BENCH=ON -DVORN_BUILD_TESTS=OFF >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target list_bench
	$(BENCH_BUILD)/bin/list_bench

bench-native:
	./scripts/install-deps bench
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_BENCH=ON -DVORN_BUILD_TESTS=OFF >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target native_bench
	$(BENCH_BUILD)/bin/native_bench

bench-python:
	./scripts/install-deps bench
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_BENCH=ON -DVORN_BUILD_TESTS=OFF >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target native_bench pingpong_limit vornsdk
	rm -rf $(BENCH_BUILD)/python-env
	/usr/bin/python3 -m venv --system-site-packages $(BENCH_BUILD)/python-env
	PIP_ROOT_USER_ACTION=ignore VORN_CMAKE_BUILD_DIR=$(abspath $(BENCH_BUILD)) $(BENCH_BUILD)/python-env/bin/python \
	  -m pip install -q --no-build-isolation --disable-pip-version-check --no-index .
	cd $(BENCH_BUILD) && python-env/bin/python $(CURDIR)/bench/python_native_bench.py --build $(abspath $(BENCH_BUILD))

bench-sql:
	./scripts/install-deps bench
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_BENCH=ON -DVORN_BUILD_TESTS=OFF >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target sql_bench
	$(BENCH_BUILD)/bin/sql_bench

bench-batch:
	./scripts/install-deps bench
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_BENCH=ON -DVORN_BUILD_TESTS=OFF >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target batch_bench
	$(BENCH_BUILD)/bin/batch_bench

# A server-driven call of a Python method beside a native call of the same connection, the
# server's side played by the gateway test driver (Release package; not part of the tests).
bench-gateway:
	./scripts/install-deps bench
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_BENCH=ON -DVORN_BUILD_TESTS=OFF >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target vornsdk
	rm -rf $(BENCH_BUILD)/python-env
	/usr/bin/python3 -m venv --system-site-packages $(BENCH_BUILD)/python-env
	PIP_ROOT_USER_ACTION=ignore VORN_CMAKE_BUILD_DIR=$(abspath $(BENCH_BUILD)) $(BENCH_BUILD)/python-env/bin/python \
	  -m pip install -q --no-build-isolation --disable-pip-version-check --no-index .
	cd $(BENCH_BUILD) && python-env/bin/python $(CURDIR)/bench/python_gateway_bench.py

# A million-row fetch through the cursor beside a plain decoding loop (Release; not part of
# the tests).
.PHONY: bench-fetch
bench-fetch:
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_BENCH=ON -DVORN_BUILD_TESTS=OFF >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target fetch_bench
	$(BENCH_BUILD)/bin/fetch_bench

# Connect and login against the test server beside a raw client replaying the same bytes,
# plain and with TLS (Release; not part of the tests).
.PHONY: bench-connect
bench-connect: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_BENCH=ON -DVORN_BUILD_TESTS=OFF >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target connect_bench
	$(BENCH_BUILD)/bin/connect_bench

# The DB-API from Python (Release; not part of the tests): fetchall, row iteration and
# executemany through vorn.dbapi beside the interpreter's floor and, when postgresql and
# python3-psycopg2 are installed, psycopg2 against a throw-away local cluster.
.PHONY: bench-dbapi
bench-dbapi:
	./scripts/install-deps bench
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_BENCH=ON -DVORN_BUILD_TESTS=OFF >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target fetch_bench vornsdk
	rm -rf $(BENCH_BUILD)/python-env
	/usr/bin/python3 -m venv --system-site-packages $(BENCH_BUILD)/python-env
	PIP_ROOT_USER_ACTION=ignore VORN_CMAKE_BUILD_DIR=$(abspath $(BENCH_BUILD)) $(BENCH_BUILD)/python-env/bin/python \
	  -m pip install -q --no-build-isolation --disable-pip-version-check --no-index .
	cd $(BENCH_BUILD) && python-env/bin/python $(CURDIR)/bench/python_dbapi_bench.py --build $(abspath $(BENCH_BUILD))

clean:
	rm -rf $(BUILD) build-asan $(BENCH_BUILD) build-fuzz
