# make test: install the Debian packages, configure, build with the sanitizers,
# run every unit and scenario test. make demo: run the box in the sandbox.
BUILD ?= build
DEMO_SECONDS ?= 0
DEMO_CAMERA ?= pocket
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test bench demo clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 900

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DORV_SANITIZE=OFF -DORV_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/bench_*; do echo "== $$b"; scripts/sandbox -- $$b; done

demo: build
	cmake --install $(BUILD) --prefix $(BUILD)/tree >/dev/null
	scripts/gen-fixtures $(BUILD)/fixtures
	DEMO_CAMERA=$(DEMO_CAMERA) scripts/demo $(BUILD) $(DEMO_SECONDS)

clean:
	rm -rf $(BUILD) build-bench
