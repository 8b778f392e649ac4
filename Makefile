# Short names for the usual commands; CMake presets do the work.
JOBS ?= $(shell nproc)

FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= 3

.PHONY: all build release test ci-build ci-tests ci-bench-smoke test-unit test-windows test-cross cross-build prebuild-windows prebuild-cross cross-left-out windows-left-out agents windows-deps windows-build windows-server-build windows-setup windows-386-build windows-arm64-build fuzz fuzz-build fuzz-smoke bench-build bench-smoke run clean

all: build

build:
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

release:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

# The whole suite (scripts/test-all.sh runs these phases in turn, stops at
# the first that fails and ends with a table of each phase's time and the
# core count):
#   ci-build        the ci tree, once: sanitizers on, warnings as errors, with
#                   the benchmarks and the fuzz targets as replay programs
#   ci-tests        its unit, integration and page tests and every fuzz
#                   target's seeds and kept findings (label fuzz); then no
#                   daemon a test started may still run (checked whether the
#                   tests passed or not)
#   test-cross      the agent's cross builds and their tests under qemu
#   ci-bench-smoke  every benchmark of the ci tree once at its smallest size
#   test-windows    the Windows builds and their tests under wine
# and, beside them from the start at idle priority, the builds of
# test-windows and test-cross (prebuild-windows, prebuild-cross).
# The sanitized tests keep the memory they free instead of handing it back
# every few seconds (the test presets set ASAN_OPTIONS): on a virtual
# machine the page-table flushes of those returns stalled whole test
# processes for seconds.
test:
	MAKE="$(MAKE)" bash scripts/test-all.sh

ci-build:
	cmake --preset ci >/dev/null
	cmake --build --preset ci -j $(JOBS)

ci-tests:
	ctest --preset ci; status=$$?; bash scripts/check-peers-stopped.sh || status=1; exit $$status

fuzz-build:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

# Each fuzz target under libFuzzer for a few seconds (FUZZ_SMOKE_SECONDS,
# default 5), in the clang tree of the fuzz preset.
fuzz-smoke: fuzz-build
	ctest --preset fuzz

# Every benchmark program, and the server and agent their scripts start.
bench-build:
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS) --target quorvane_benchmarks quorvane-server quorvane-agent

# Every benchmark once at its smallest size (QV_BENCH_SMALL=1), BENCH_JOBS at
# a time (at most the cores, at most 6); fails when one fails, prints no
# figure, or leaves a process or a temporary file behind; then no daemon of
# a test peer may still run. bench-smoke runs the optimised bench tree,
# ci-bench-smoke the sanitized ci tree that make test has built anyway
# (with the test presets' ASAN_OPTIONS).
BENCH_JOBS ?= $(shell n=$$(nproc); [ $$n -gt 6 ] && n=6; echo $$n)
SMOKE_RUN = SMOKE_JOBS=$(BENCH_JOBS) bash bench/smoke.sh; status=$$?; bash scripts/check-peers-stopped.sh || status=1; exit $$status
bench-smoke: bench-build
	BUILD_DIR=build/bench $(SMOKE_RUN)
ci-bench-smoke:
	BUILD_DIR=build/ci ASAN_OPTIONS=allocator_release_to_os_interval_ms=-1 $(SMOKE_RUN)

# Each fuzz target for FUZZ_SECONDS (default 600), FUZZ_JOBS at once; the
# corpora grow in build/fuzz/fuzz/corpus, findings land in build/fuzz/fuzz/artifacts.
# FUZZ_FLAGS passes libFuzzer options ("-fork=1 -ignore_crashes=1" keeps going after a crash).
fuzz: fuzz-build
	bash fuzz/run.sh all build/fuzz/fuzz/targets.txt $(FUZZ_SECONDS) $(FUZZ_JOBS)

# The Windows programs, cross-built with mingw-w64 against libraries built
# once from Debian's sources (kept under /var/cache/quorvane), warnings as
# errors; their tests (the wine label) run under wine in a session of their own.
# windows-deps builds both architectures' libraries at once when they are
# not kept already. On fewer than WINDOWS_386_CORES cores test-windows
# leaves the 32-bit agent out (its libraries, its build and its tests), and
# a line names it; WINDOWS_386=yes or no chooses by hand.
WINDOWS_386_CORES = 8
WINDOWS_386 ?= $(if $(shell [ $$(nproc) -lt $(WINDOWS_386_CORES) ] && echo few),no,yes)
windows-deps:
	bash scripts/build-windows-deps.sh $(if $(filter yes,$(WINDOWS_386)),--all) >/dev/null

# The Windows tree of the agent and the installer (preset windows), after the
# server's (windows-server-build); prints the server program's path last.
windows-build: windows-server-build
	QV_WINDOWS_PREFIX="$$(bash scripts/build-windows-deps.sh)" && export QV_WINDOWS_PREFIX && \
	  cmake --preset windows >/dev/null && cmake --build --preset windows -j $(JOBS) && \
	  echo "$(CURDIR)/build/server-windows/cmd/quorvane-server/quorvane-server.exe"

# The server program for 64-bit Windows (preset server-windows): the whole
# tree configured for mingw-w64 over the server's libraries too, and the unit
# tests of the packages in QV_WINDOWS_SERVER_TESTED_PACKAGES; prints the
# program's path. test-windows runs both under wine (the program through
# windows_server_test).
windows-server-build:
	QV_WINDOWS_PREFIX="$$(bash scripts/build-windows-deps.sh)" && export QV_WINDOWS_PREFIX && \
	  cmake --preset server-windows >/dev/null && cmake --build --preset server-windows -j $(JOBS) && \
	  cmake --build --preset server-windows-tests -j $(JOBS) && \
	  echo "$(CURDIR)/build/server-windows/cmd/quorvane-server/quorvane-server.exe"

# The installer a user runs, in build/windows-setup: quorvane-setup.exe with
# the server of windows-server-build, the agent builds of make agents (the
# three Windows ones among them), LICENSE, and the notices and example configuration
# that scripts/payload-texts.py makes from the build; prints its path.
windows-setup: windows-server-build
	QV_WINDOWS_PREFIX="$$(bash scripts/build-windows-deps.sh)" && export QV_WINDOWS_PREFIX && \
	  cmake --preset windows >/dev/null && cmake --build --preset windows -j $(JOBS) --target quorvane-setup && \
	  JOBS=$(JOBS) bash scripts/windows-setup.sh build/windows-setup

# The agent for 32-bit Windows and its Windows tests only (preset
# agent-windows-386), over the i686 libraries.
windows-386-build:
	QV_WINDOWS_I686_PREFIX="$$(QV_WINDOWS_ARCH=i686 bash scripts/build-windows-deps.sh)" && export QV_WINDOWS_I686_PREFIX && \
	  cmake --preset agent-windows-386 >/dev/null && cmake --build --preset agent-windows-386 -j $(JOBS)

# The agent for Windows on arm64 (preset agents-windows-arm64), over the
# toolchain and libraries of scripts/windows-deps/arm64.sh, built first when
# missing: the program only, as nothing here runs an arm64 program. Gated by
# the cores as the 32-bit agent is; WINDOWS_ARM64=yes or no chooses by hand.
WINDOWS_ARM64 ?= $(if $(shell [ $$(nproc) -lt $(WINDOWS_386_CORES) ] && echo few),no,yes)
WINDOWS_ARM64_AGENT = build/agents-windows-arm64/cmd/quorvane-agent/quorvane-agent.exe
windows-arm64-build:
	QV_WINDOWS_ARM64_PREFIX="$$(bash scripts/windows-deps/arm64.sh)" && export QV_WINDOWS_ARM64_PREFIX && \
	  cmake --preset agents-windows-arm64 >/dev/null && \
	  cmake --build build/agents-windows-arm64 -j $(JOBS) --target quorvane-agent

# The builds first, then every Windows test in one wine session, so one
# wineboot serves the whole run (the tests list themselves under wine when
# CTest starts them). A 32-bit test process sometimes dies of a
# segmentation fault in wine's own Unix side as it ends, after its test
# passed and with no Windows exception raised (more often under load): the
# windows-386 tests get one more run each when they fail.
WINDOWS_BUILDS = windows-deps windows-build windows-server-build $(if $(filter yes,$(WINDOWS_386)),windows-386-build) \
  $(if $(filter yes,$(WINDOWS_ARM64)),windows-arm64-build)
test-windows: windows-left-out $(WINDOWS_BUILDS)
	$(if $(filter yes,$(WINDOWS_ARM64)),d="$$(mktemp -d)" && bash scripts/place-agent.sh "$$d" windows-arm64 $(WINDOWS_ARM64_AGENT) && rm -rf "$$d")
	cmake --preset ci >/dev/null
	cmake --build --preset ci --target windows_fetch_test windows_setup_test windows_agent_test windows_targets_test windows_server_test windows_server_bad_input_test windows_server_peers_test quorvane_e2e_peer -j $(JOBS)
	QV_WINDOWS_386=$(WINDOWS_386) bash scripts/wine-session.sh sh -c 'ctest --preset windows && ctest --preset server-windows && \
	  $(if $(filter yes,$(WINDOWS_386)),ctest --preset agent-windows-386 --repeat until-pass:2 && ) \
	  ctest --test-dir build/ci -L wine --output-on-failure -j 4'

# What test-windows and test-cross build, without running a test: make test
# starts the two beside its first phases, at idle priority, so the builds
# take the cores the sanitized build and tests leave free.
prebuild-windows: $(WINDOWS_BUILDS)
prebuild-cross: cross-build

windows-left-out:
	$(if $(filter no,$(WINDOWS_386)),@echo "test-windows: left out: the 32-bit Windows agent ($$(nproc) cores; it is built and tested from $(WINDOWS_386_CORES) on); built and tested: the 64-bit agent and server")
	$(if $(filter no,$(WINDOWS_ARM64)),@echo "test-windows: left out: the Windows arm64 agent ($$(nproc) cores; its toolchain and program are built and checked from $(WINDOWS_386_CORES) on)")

# The agent for linux-arm64, linux-arm and linux-386 with Debian's cross
# compilers (presets agent-linux-*, only the agent and its packages); their
# unit tests, and each agent against this machine's server, under qemu-user
# (CTest label cross). On fewer than CROSS_ALL_CORES cores only the first
# preset is built and tested, and a line names the ones left out;
# CROSS_PRESETS chooses them by hand.
CROSS_ALL = agent-linux-arm64 agent-linux-arm agent-linux-386
CROSS_ALL_CORES = 8
CROSS_PRESETS ?= $(if $(shell [ $$(nproc) -lt $(CROSS_ALL_CORES) ] && echo few),$(firstword $(CROSS_ALL)),$(CROSS_ALL))
CROSS_LEFT_OUT = $(filter-out $(CROSS_PRESETS),$(CROSS_ALL))
test-cross: cross-left-out cross-build
	cmake --preset ci >/dev/null
	cmake --build --preset ci --target agent_cross_test -j $(JOBS)
	bash scripts/test-cross.sh $(CROSS_PRESETS)

cross-build:
	for p in $(CROSS_PRESETS); do cmake --preset $$p >/dev/null && cmake --build --preset $$p -j $(JOBS) || exit 1; done

cross-left-out:
	$(if $(CROSS_LEFT_OUT),@echo "test-cross: left out: $(CROSS_LEFT_OUT) ($$(nproc) cores; all cross builds run from $(CROSS_ALL_CORES) on); built and tested: $(CROSS_PRESETS)")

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

# The reference pages in docs/reference, made again from the program's own
# tables (the test docs.reference fails while the committed ones differ),
# and the README's picture of the dashboard, taken from the built server.
.PHONY: docs
docs:
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)
	build/dev/tools/docs/quorvane_docs_reference write docs/reference
	QV_DOCS_IMAGE=$(CURDIR)/docs/images/dashboard.png ctest --preset dev -R docs_screenshot
