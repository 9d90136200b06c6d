# peaklet: the everyday commands.
#   make demo   build, then detect regions on the bundled sample photograph
#   make test   build, then run every test
#   make bench  install OpenCV and VLFeat if missing, build and run the benchmark
#               (options for it in BENCH_ARGS, e.g. BENCH_ARGS="--images DIR")
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
BENCH_ARGS ?=
CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DPEAKLET_WERROR=ON $(CMAKE_FLAGS)

.PHONY: all demo test bench bootstrap configure build clean

all: build

bootstrap:
	@./scripts/bootstrap.sh

configure: bootstrap
	$(CONFIGURE)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@./scripts/demo.sh $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench:
	@./scripts/bootstrap.sh bench
	$(CONFIGURE) -DPEAKLET_BUILD_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS) --target peaklet_bench
	$(BUILD)/bench/peaklet_bench $(BENCH_ARGS)

clean:
	rm -rf $(BUILD)
