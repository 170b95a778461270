# The two set-up commands: `make try` and `make check`.
JOBS ?= $(shell nproc)
# Much of a test's time is spent waiting (handshakes, daemon starts, remote commands), so a
# machine of few cores runs more of them at once than it has cores.
TEST_JOBS ?= $(shell j=$(JOBS); [ "$$j" -lt 4 ] && j=4; echo $$j)
FUZZ_SECONDS ?= 30
CMAKE_COMMON = -G Ninja

.PHONY: setup build build-check build-tsan try check check-tsan test test-tsan fuzz fuzz-build clean format

setup:
	@if [ "$$(id -u)" -eq 0 ]; then ./scripts/setup; else sudo ./scripts/setup; fi

build:
	cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_TESTS=OFF
	cmake --build build -j $(JOBS)

build-check:
	cmake -S . -B build-check $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_WERROR=ON
	cmake --build build-check -j $(JOBS)

# ThreadSanitizer: not part of `make check` (a build of its own, and slower tests).
build-tsan:
	cmake -S . -B build-tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DVORN_TSAN=ON -DVORN_WERROR=ON
	cmake --build build-tsan -j $(JOBS)

# Installs, builds and runs vorn against a throwaway local test host.
try: setup build
	./scripts/testhost ./build/vorn

# Installs, builds with sanitizers and runs every test.
check: setup build-check test

# In a network namespace where only loopback is up: no test reaches another host.
test:
	cd build-check && ../scripts/loopback-only ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

# Every test under ThreadSanitizer. Each process (the daemons the tests start among
# them, whose standard error goes nowhere) writes its reports to build-tsan/tsan-reports;
# any report fails the run.
check-tsan: setup build-tsan test-tsan

test-tsan:
	./scripts/test-tsan build-tsan $(JOBS)

# clang 16: clang 14 fails on our coroutines under -fsanitize=undefined
# ("Cannot represent a difference across sections").
fuzz-build:
	CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_FUZZ=ON -DVORN_TESTS=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzzers

# Runs every fuzzer for FUZZ_SECONDS seconds from its seed corpus.
fuzz: fuzz-build
	./scripts/fuzz build-fuzz $(FUZZ_SECONDS)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-check build-tsan build-fuzz
