# Short names for the usual commands; CMake presets do the work.
JOBS ?= $(shell nproc)

FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= 3

.PHONY: all build release test test-unit test-windows test-cross agents windows-build windows-server-build windows-386-build fuzz fuzz-build fuzz-smoke bench-build bench-smoke run clean

all: build

build:
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

release:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

# The whole suite: unit, integration and page tests, sanitizers on, warnings
# as errors; then no daemon a test started may still run (checked whether the
# tests passed or not); the Windows build and its tests under wine; then the
# fuzz targets are built and each runs a few seconds; then every benchmark is
# built and runs once at its smallest size. The sanitized tests keep the
# memory they free instead of handing it back every few seconds (the test
# presets set ASAN_OPTIONS): on a virtual machine the page-table flushes of
# those returns stalled whole test processes for seconds.
test:
	cmake --preset ci >/dev/null
	cmake --build --preset ci -j $(JOBS)
	ctest --preset ci; status=$$?; bash scripts/check-peers-stopped.sh || status=1; exit $$status
	$(MAKE) test-windows
	$(MAKE) test-cross
	$(MAKE) fuzz-smoke
	$(MAKE) bench-smoke

fuzz-build:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

# Each fuzz target for a few seconds (FUZZ_SMOKE_SECONDS, default 5).
fuzz-smoke: fuzz-build
	ctest --preset fuzz

# Every benchmark program, and the server and agent their scripts start.
bench-build:
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS) --target quorvane_benchmarks quorvane-server quorvane-agent

# Every benchmark once at its smallest size (QV_BENCH_SMALL=1), BENCH_JOBS at
# a time; fails when one fails, prints no figure, or leaves a process or a
# temporary file behind; then no daemon of a test peer may still run.
BENCH_JOBS ?= 6
bench-smoke: bench-build
	SMOKE_JOBS=$(BENCH_JOBS) bash bench/smoke.sh; status=$$?; bash scripts/check-peers-stopped.sh || status=1; exit $$status

# Each fuzz target for FUZZ_SECONDS (default 600), FUZZ_JOBS at once; the
# corpora grow in build/fuzz/fuzz/corpus, findings land in build/fuzz/fuzz/artifacts.
# FUZZ_FLAGS passes libFuzzer options ("-fork=1 -ignore_crashes=1" keeps going after a crash).
fuzz: fuzz-build
	bash fuzz/run.sh all build/fuzz/fuzz/targets.txt $(FUZZ_SECONDS) $(FUZZ_JOBS)

# The Windows programs, cross-built with mingw-w64 against libraries built
# once from Debian's sources (kept under /var/cache/quorvane), warnings as
# errors; their tests (the wine label) run under wine in a session of their own.
windows-build:
	QV_WINDOWS_PREFIX="$$(bash scripts/build-windows-deps.sh)" && export QV_WINDOWS_PREFIX && \
	  cmake --preset windows >/dev/null && cmake --build --preset windows -j $(JOBS)

# The server program for 64-bit Windows (preset server-windows): the whole
# tree configured for mingw-w64 over the server's libraries too; prints the
# program's path. make test does not run it yet.
windows-server-build:
	QV_WINDOWS_PREFIX="$$(bash scripts/build-windows-deps.sh)" && export QV_WINDOWS_PREFIX && \
	  cmake --preset server-windows >/dev/null && cmake --build --preset server-windows -j $(JOBS) && \
	  echo "$(CURDIR)/build/server-windows/cmd/quorvane-server/quorvane-server.exe"

# The agent for 32-bit Windows and its Windows tests only (preset
# agent-windows-386), over the i686 libraries.
windows-386-build:
	QV_WINDOWS_I686_PREFIX="$$(QV_WINDOWS_ARCH=i686 bash scripts/build-windows-deps.sh)" && export QV_WINDOWS_I686_PREFIX && \
	  cmake --preset agent-windows-386 >/dev/null && cmake --build --preset agent-windows-386 -j $(JOBS)

# In the session from the build on: the build's test discovery runs under
# wine too, so one wineboot serves the whole run. A 32-bit test process
# sometimes dies of a segmentation fault in wine's own Unix side as it ends,
# after its test passed and with no Windows exception raised (more often
# under load): the windows-386 tests get one more run each when they fail.
test-windows:
	cmake --preset ci >/dev/null
	cmake --build --preset ci --target windows_fetch_test windows_setup_test windows_agent_test -j $(JOBS)
	bash scripts/wine-session.sh sh -c '$(MAKE) windows-build windows-386-build && ctest --preset windows && \
	  ctest --preset agent-windows-386 --repeat until-pass:2 && \
	  ctest --test-dir build/ci -L wine --output-on-failure -j 4'

# The agent for linux-arm64, linux-arm and linux-386 with Debian's cross
# compilers (presets agent-linux-*, only the agent and its packages); their
# unit tests, and each agent against this machine's server, under qemu-user
# (CTest label cross).
CROSS_PRESETS = agent-linux-arm64 agent-linux-arm agent-linux-386
test-cross:
	cmake --preset ci >/dev/null
	cmake --build --preset ci --target agent_cross_test -j $(JOBS)
	for p in $(CROSS_PRESETS); do cmake --preset $$p >/dev/null && cmake --build --preset $$p -j $(JOBS) || exit 1; done
	bash scripts/test-cross.sh $(CROSS_PRESETS)

# The agent program of every platform this machine builds, optimised and
# stripped, laid out for a server: make agents DATA_DIR=run/data
DATA_DIR ?= run/data
agents:
	bash scripts/agents.sh $(DATA_DIR)

test-unit:
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev -L unit

# In a working folder of its own: the first start writes config.yaml,
# quorvane.db and data/ there.
run: release
	mkdir -p run
	cd run && ../build/release/cmd/quorvane-server/quorvane-server

clean:
	rm -rf build
