# make        builds build/ulvo (optimised)
# make test   installs missing packages, builds, runs every test, then again
#             under AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer
# make run    runs the daemon in the foreground with examples/ (root; changes
#             this host's firewall: its own chain ULVO and a jump from INPUT)
# make fuzz   builds the libFuzzer harnesses with clang (build-fuzz/) and runs
#             each FUZZ_SECONDS (default 6: all six within a minute);
#             make fuzz FUZZ_SECONDS=600 runs longer
# make bench  runs the benchmarks
# make demo   the whole story in throwaway network namespaces
# make format formats the C++ sources with clang-format (.clang-format)

CMAKE_FLAGS := -G Ninja -Wno-dev
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 6

.PHONY: all build test test-release test-asan test-tsan fuzz deps run bench demo format clean

all: build

build:
	@[ -f build/build.ninja ] || cmake -S . -B build $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS)

deps:
	scripts/install-deps

test: deps
	$(MAKE) test-release
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) fuzz

test-release: build
	cd build && ctest --output-on-failure

test-asan:
	@[ -f build-asan/build.ninja ] || cmake -S . -B build-asan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DULVO_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure

test-tsan:
	@[ -f build-tsan/build.ninja ] || cmake -S . -B build-tsan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DULVO_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure

fuzz:
	@[ -f build-fuzz/build.ninja ] || cmake -S . -B build-fuzz $(CMAKE_FLAGS) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DULVO_TESTS=OFF -DULVO_FUZZ=ON -DULVO_SANITIZE=address,undefined,fuzzer-no-link
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	fuzz/run build-fuzz $(FUZZ_SECONDS)

run: build
	@echo "ulvo: running in the foreground with examples/ as configuration directory."
	@echo "ulvo: this needs root and changes this host's firewall: chain ULVO, hooked into INPUT."
	build/ulvo -c examples

bench: deps
	@[ -f build-bench/build.ninja ] || cmake -S . -B build-bench $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DULVO_TESTS=OFF -DULVO_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	bench/run

demo: deps build
	scripts/demo

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
