# Quick start: `make run` (install, build, start with ./config.json) and `make test`.
JOBS ?= $(shell nproc)

.PHONY: run test build release package deps format bench check clean check-asan check-tsan check-fuzz \
	check-asan-build check-asan-test check-tsan-build check-tsan-test check-fuzz-build \
	check-fuzz-run check-overlap-1 check-overlap-2 check-clients

deps:
	@scripts/bootstrap

release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

build: deps
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS)

# The Debian package of the release build: build/release/quelvant_<version>_<arch>.deb.
package: release
	@cd build/release && cpack -G DEB
	@ls build/release/quelvant_*.deb

run: release
	./build/release/quelvant

test: build
	ctest --preset dev -j $(JOBS)

bench: release
	@scripts/bootstrap bench
	bench/run.sh

# `make check`: the test suite under AddressSanitizer + UBSan, then under ThreadSanitizer the
# tests that run threads (the integration tests drive the hub and connections across threads,
# the server itself instrumented; the send queue's producer and consumer; the hub's serial
# executor), then each libFuzzer target for FUZZ_SECONDS. Sanitizer reports of every process,
# the spawned servers included, go to build/<preset>/sanitizer-logs; any report fails the
# check. The test runs leave a core mostly idle, so the next build runs beside them, at the
# lowest priority.
# `make check-asan`, `check-tsan` and `check-fuzz` run one part alone.
FUZZ_SECONDS ?= 20
CHECK_JOBS := 2
CHECK_BUILD_JOBS ?= $(CHECK_JOBS)
ASAN_LOGS := $(CURDIR)/build/asan/sanitizer-logs
TSAN_LOGS := $(CURDIR)/build/tsan/sanitizer-logs
TSAN_SUPP := $(wildcard $(CURDIR)/tests/tsan.supp)
# The presets build RelWithDebInfo (-O2 -g); the check builds -O1 with line tables only (-g1),
# which compiles about three times faster and still puts file:line in every report. At -O1
# GCC 12 takes Asio's coroutine frames (aligned_alloc, freed by their own operator delete)
# for a mismatched new/delete pair: that warning is off for these builds.
# The server's code and the test drivers are built in batches (QUELVANT_UNITY): these builds
# are made once.
# They are made with Ninja, which compiles a test driver's batches while the server's code
# is still being compiled (make waits for a target's dependencies to be whole): a quarter
# less time for the same work on two cores.
CHECK_CMAKE := -G Ninja \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG -Wno-mismatched-new-delete" \
  -DQUELVANT_UNITY=ON
ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:log_path=$(ASAN_LOGS)/asan \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$(ASAN_LOGS)/ubsan
ASAN_HALT := ASAN_OPTIONS=halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$(TSAN_LOGS)/tsan$(if \
  $(TSAN_SUPP),:suppressions=$(TSAN_SUPP))

# Runs the command $(2) with reports going to the directory $(1); fails when the command
# fails or when any report was written, and prints the reports.
define san_run
	@rm -rf $(1) && mkdir -p $(1)
	@echo "$(strip $(2))"
	@status=0; $(2) || status=$$?; \
	if [ -n "$$(ls -A $(1))" ]; then \
	  for f in $(1)/*; do echo "==== $$f"; cat "$$f"; done; \
	  echo "check: sanitizer reports in $(1)" >&2; status=1; \
	fi; exit $$status
endef

# Runs the target $(1) while the target $(2) builds beside it at the lowest priority, its
# output in build/$(2).log (printed when it fails); fails when either fails. The build takes
# what the tests leave of the cores, and both once they are done.
define beside
	@mkdir -p build && echo "check: $(2) runs beside $(1) (output in build/$(2).log)"
	@(MAKEFLAGS= nice -n 19 $(MAKE) --no-print-directory $(2) >build/$(2).log 2>&1) & \
	bg=$$!; fg=0; $(MAKE) --no-print-directory $(1) || fg=$$?; \
	b=0; wait $$bg || b=$$?; \
	if [ $$b -ne 0 ]; then cat build/$(2).log; echo "check: $(2) failed" >&2; fi; \
	[ $$fg -eq 0 ] && [ $$b -eq 0 ]
endef

check:
	@scripts/bootstrap check
	@start=$$(date +%s); \
	$(MAKE) --no-print-directory check-asan-build && \
	$(MAKE) --no-print-directory check-overlap-1 && \
	$(MAKE) --no-print-directory check-overlap-2 && \
	$(MAKE) --no-print-directory check-fuzz-run && \
	$(MAKE) --no-print-directory check-clients && \
	echo "check: passed in $$(( $$(date +%s) - start )) s"

# Real clients (Chromium, Node ws, python3-websockets) and the soak and fault run against the
# AddressSanitizer build, the soak ending in a leak check; then the soak with its memory bound
# and the descriptor-exhaustion run against the uninstrumented debug build of `make test`.
check-clients: build
	$(ASAN_HALT) tests/realclients/run.sh build/asan/quelvant
	tests/soak/run.sh --asan build/asan/quelvant
	tests/soak/run.sh build/dev/quelvant

check-overlap-1:
	$(call beside,check-asan-test,check-tsan-build)
check-overlap-2:
	$(call beside,check-tsan-test,check-fuzz-build)

check-asan: check-asan-build
	@$(MAKE) --no-print-directory check-asan-test
check-tsan: check-tsan-build
	@$(MAKE) --no-print-directory check-tsan-test
check-fuzz: check-fuzz-build
	@$(MAKE) --no-print-directory check-fuzz-run

# A tree configured by an earlier version with make is made again.
reset_generator = @grep -qs 'CMAKE_GENERATOR:INTERNAL=Ninja' build/$(1)/CMakeCache.txt || rm -rf build/$(1)

check-asan-build:
	$(call reset_generator,asan)
	@cmake --preset asan $(CHECK_CMAKE) >/dev/null
	@cmake --build --preset asan -j $(CHECK_BUILD_JOBS) --target quelvant unit_tests integration_tests \
	  cluster_tests
# The package and format tests check files, not code paths: `make test` runs them.
check-asan-test:
	$(call san_run,$(ASAN_LOGS),$(ASAN_ENV) ctest --preset asan -E '^(package\.|format$$)' -j $(CHECK_JOBS))

check-tsan-build:
	$(call reset_generator,tsan)
	@cmake --preset tsan $(CHECK_CMAKE) >/dev/null
	@cmake --build --preset tsan -j $(CHECK_BUILD_JOBS) --target quelvant integration_tests \
	  unit_thread_tests cluster_tests
# Every unit test would pay the sanitizer's start-up (half a second each): only those
# with threads of their own run here (the cluster tests' Redis links too), the unit ones
# from a binary of their own.
check-tsan-test:
	$(call san_run,$(TSAN_LOGS),$(TSAN_ENV) ctest --preset tsan -L 'integration|cluster' -j $(CHECK_JOBS) && \
	  $(TSAN_ENV) build/tsan/tests/unit_thread_tests --gtest_brief=1 --gtest_filter='SendQueue.*:PayloadCarve.*:Serial.*')

check-fuzz-build:
	@cmake -S fuzz -B build/fuzz -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
	@cmake --build build/fuzz -j $(CHECK_BUILD_JOBS)
check-fuzz-run:
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(CHECK_JOBS) fuzz/run.sh build/fuzz

format:
	clang-format -i $$(find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.hpp' \))

clean:
	rm -rf build
