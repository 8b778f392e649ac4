# Short names for the usual commands; CMake presets do the work.
JOBS ?= $(shell nproc)

.PHONY: all build release test test-unit run clean

all: build

build:
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

release:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

# The whole suite: unit, integration and page tests, sanitizers on, warnings as errors.
test:
	cmake --preset ci >/dev/null
	cmake --build --preset ci -j $(JOBS)
	ctest --preset ci

test-unit:
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev -L unit

run: release
	./build/release/cmd/quorvane-server/quorvane-server

clean:
	rm -rf build
