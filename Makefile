# Quick start: `make run` (install, build, start with ./config.json) and `make test`.
JOBS ?= $(shell nproc)

.PHONY: run test build release deps format bench check clean

deps:
	@scripts/bootstrap

release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

build: deps
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS)

run: release
	./build/release/quelvant

test: build
	ctest --preset dev -j $(JOBS)

bench: release
	@scripts/bootstrap bench
	bench/run.sh

format:
	clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'bench/*.hpp')

clean:
	rm -rf build
