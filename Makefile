# make test: install the Debian packages, configure, build with the sanitizers,
# run every unit and scenario test. make demo: build the box's programs alone
# and run the box in the sandbox.
# make install PREFIX=DIR: the box for a Pi, a Release build without the
# sanitizers, tests or benchmarks (build-release/), installed under DIR.
# make fuzz: build the libFuzzer targets with clang and run each for
# FUZZ_SECONDS, FUZZ_JOBS at once. make tsan: the threaded programs'
# scenarios under ThreadSanitizer.
BUILD ?= build
DEMO_SECONDS ?= 0
DEMO_CAMERA ?= pocket
JOBS ?= $(shell nproc)
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 180
FUZZ_JOBS ?= 3
TSAN_BUILD ?= build-tsan
DEMO_BUILD ?= build-demo
RELEASE_BUILD ?= build-release

.PHONY: all deps configure build test install bench demo fuzz tsan clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 900

# The unit under DIR/systemd is written for DIR, so DIR is made absolute.
install:
	@[ -n "$(PREFIX)" ] || { echo "make install PREFIX=DIR: the directory to install the box in (/opt/orvanta on a Pi)"; exit 2; }
	scripts/install-deps --box
	cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DORV_SANITIZE=OFF -DORV_TSAN=OFF -DORV_FUZZ=OFF \
	  -DORV_TESTS=OFF -DORV_BENCH=OFF
	cmake --build $(RELEASE_BUILD) -j $(JOBS)
	cmake --install $(RELEASE_BUILD) --prefix $(abspath $(PREFIX))

# The tests stay on: bench_djiusb runs the fake gadgetfs of the test tools.
bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DORV_SANITIZE=OFF
	cmake --build build-bench -j $(JOBS)
	cmake --install build-bench --prefix build-bench/tree >/dev/null
	scripts/gen-fixtures build-bench/fixtures
	@for b in build-bench/bench/bench_*; do echo "== $$b"; scripts/sandbox --tree build-bench/tree -- $$b; done
	@echo "== bench/peers.py"; ORV_FIXTURES=$(CURDIR)/build-bench/fixtures ORV_BENCH_BIN=$(CURDIR)/build-bench/bench \
	  scripts/sandbox --tree build-bench/tree -- /usr/bin/python3 bench/peers.py
	@echo "== bench/daemon_cpu.py"; scripts/sandbox --tree build-bench/tree -- /usr/bin/python3 bench/daemon_cpu.py

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_FUZZ=ON -DORV_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

# The scenarios of the programs that run threads, the decoders' unit tests
# (their record lock) and picam-client's (its TCP client's socket hand-over).
# Each sandbox writes its programs' race reports under
# $(TSAN_BUILD)/tsan-reports; any report fails the target, after every
# scenario has run. The scenarios' waits for a condition stretch by
# TSAN_WAIT_SCALE (ORV_WAIT_SCALE in tests/scenarios/lib/box.py): the
# instrumented programs run several times slower.
TSAN_WAIT_SCALE ?= 4
TSAN_TESTS ?= scenario\.(daemon|relay|djiwifi|djiusb|outputs|gadget|pipevideo|pipecams|picam|pocketcmd|pocketrc|rc|insta360|tetherlink|osmo|yi|obsbot)|unit\.(dji|osmo|picam)_tests
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DORV_TSAN=ON -DORV_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	rm -rf $(TSAN_BUILD)/tsan-reports && mkdir -p $(TSAN_BUILD)/tsan-reports
	cd $(TSAN_BUILD) && ORV_TSAN_REPORTS=$(abspath $(TSAN_BUILD))/tsan-reports ORV_WAIT_SCALE=$(TSAN_WAIT_SCALE) \
	  TSAN_OPTIONS="second_deadlock_stack=1 exitcode=0 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest -R '^(setup\.|$(TSAN_TESTS))' -j $(JOBS) --output-on-failure --timeout 900; \
	  status=$$?; $(CURDIR)/scripts/tsan-summary tsan-reports && exit $$status

# make demo: a Release build of only the programs the demo's box runs, in a
# directory of its own. One line per step; the steps' output goes to
# $(DEMO_LOG), and its end is shown when a step fails.
DEMO_LOG = $(DEMO_BUILD)/demo-steps.log
demo_step = @printf '== %s' $(1); start=$$(date +%s); \
  if { $(2); } >> $(DEMO_LOG) 2>&1; then echo " ($$(( $$(date +%s) - start )) s)"; \
  else echo " failed:"; tail -n 30 $(DEMO_LOG); exit 1; fi
demo: deps
	@mkdir -p $(DEMO_BUILD) && : > $(DEMO_LOG)
	$(call demo_step,"configure $(DEMO_BUILD) (Release without tests)",\
	  cmake -S . -B $(DEMO_BUILD) -DCMAKE_BUILD_TYPE=Release -DORV_SANITIZE=OFF -DORV_TESTS=OFF -DORV_BENCH=OFF)
	$(call demo_step,"build the box's programs (-j $(JOBS))",cmake --build $(DEMO_BUILD) -j $(JOBS) --target demo-programs)
	$(call demo_step,"install them in $(DEMO_BUILD)/tree",\
	  rm -rf $(DEMO_BUILD)/tree && cmake --install $(DEMO_BUILD) --component demo --prefix $(DEMO_BUILD)/tree)
	$(call demo_step,"make the video clips",scripts/gen-fixtures $(DEMO_BUILD)/fixtures)
	@DEMO_CAMERA=$(DEMO_CAMERA) scripts/demo $(DEMO_BUILD) $(DEMO_SECONDS)

clean:
	rm -rf $(BUILD) build-bench $(FUZZ_BUILD) $(TSAN_BUILD) $(DEMO_BUILD) $(RELEASE_BUILD)
