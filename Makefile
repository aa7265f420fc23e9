# Entry points: `make demo` and `make test` install what is missing, build and run.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo test-asan test-tsan fuzz bench install package clean win32 test-win32

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Only what the demo runs: the library (with its KRLogConf.ini), krlog and the demo host.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target krlog krlog_tool demo_host
	scripts/demo.sh $(BUILD)

test-asan:
	@scripts/install-deps.sh
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DKRLOG_SANITIZE=address"

test-tsan:
	@scripts/install-deps.sh clang libclang-rt-14-dev
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DKRLOG_SANITIZE=thread -DCMAKE_CXX_COMPILER=clang++"

# The 32-bit Windows build (KRLogLib.dll, its tests) with MinGW-w64, and its
# tests under Wine. Nothing runs under Wine while building.
BUILD_WIN32 ?= build-win32
win32:
	@scripts/install-deps.sh --win32
	scripts/win32-deps.sh $(BUILD_WIN32)
	cmake -S . -B $(BUILD_WIN32) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-i686.cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_WIN32) -j $(JOBS)

test-win32: win32
	scripts/test-win32.sh $(BUILD_WIN32) $(JOBS)

PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package of the library, its header and the krlog command.
package: build
	cd $(BUILD) && cpack -G DEB

# The side-by-side benchmark (never part of `make test`).
# BENCH_RUNS: rounds of each scenario of the side-by-side runs (3: about 3 minutes in all).
BENCH_RUNS ?= 3
bench:
	@scripts/install-deps.sh libspdlog-dev liblttng-ust-dev lttng-tools babeltrace2
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKRLOG_BUILD_BENCH=ON -DKRLOG_BUILD_TESTS=OFF
	cmake --build build-bench -j $(JOBS) --target krlog_contenders krlog_compare krlog_micro krlog_startup krlog_lifecycle
	build-bench/bench/krlog_contenders --runs $(BENCH_RUNS)
	build-bench/bench/krlog_compare --runs $(BENCH_RUNS)
	build-bench/bench/krlog_startup
	build-bench/bench/krlog_lifecycle

# libFuzzer targets (clang) on the reader and the configuration loader.
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps.sh clang libclang-rt-14-dev
	scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz build-win32
