# Developer entry points. `make test` works on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)
CTEST_ARGS ?=
# Warnings are errors in every build, CI's and a plain `make run` alike
# (CMakePresets.json): the two configure the same tree with the same flags,
# so switching between them rebuilds nothing.

.PHONY: deps build test test-asan bench run clean

deps:
	bash scripts/install-deps

# The desktop application is part of every build from here: its packages are
# installed by deps, and their absence stops the configuration.
build: deps
	cmake --preset release -DZORVANE_REQUIRE_DESKTOP_APP=ON
	cmake --build --preset release -j $(JOBS)

test: build
	ctest --preset release -j $(JOBS) $(CTEST_ARGS)

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --preset asan -j $(JOBS) $(CTEST_ARGS)

# A short run of a few minutes and one summary table; FULL=1 for the full run.
FULL ?= 0
bench: build
	FULL=$(FULL) bash scripts/run-benchmarks

# `make run` runs the agent; `make run APP=desktop` runs the desktop
# application (a window on the current display, the orchestrator inside it).
APP ?= agent
run: build
ifeq ($(APP),desktop)
	./build/release/zorvane-desktop
else
	./build/release/zorvane run --api-enabled --api-port 7333 --example build/release/example
endif

clean:
	rm -rf build
