# peaklet: the everyday commands.
#   make demo   build, then detect regions on the bundled sample photograph
#   make test   build, then run every test
#   make test-sanitize   every test again, built with the address, leak and
#                        undefined-behaviour sanitizers (in build-asan)
#   make test-tsan  every test again (the Octave ones excepted), built with
#                   ThreadSanitizer (in build-tsan)
#   make stress  detections on large hostile images (a 64-megapixel photograph,
#                noise, checkerboards) with time and peak memory
#   make fuzz   build the libFuzzer targets with clang (in build-fuzz) and run
#               each for FUZZ_SECONDS on its seed corpus
#   make bench  install OpenCV and VLFeat if missing, build and run the benchmark
#               (options for it in BENCH_ARGS, e.g. BENCH_ARGS="--images DIR"), then
#               its Python rows (bench/python_rows.py, options in PYTHON_BENCH_ARGS)
#   make repeatability  install OpenCV, VLFeat and matplotlib if missing, build,
#               and measure how repeatable peaklet's, OpenCV's and VLFeat's
#               regions are under image changes: table and plots in
#               $(BUILD)/repeatability (options in REPEATABILITY_ARGS, see
#               bench/repeatability/README.md)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= decode detect contour
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
BENCH_ARGS ?=
PYTHON_BENCH_ARGS ?=
REPEATABILITY_ARGS ?=
# Debian's interpreter, which has the packages that scripts/bootstrap.sh installs.
PYTHON ?= /usr/bin/python3
CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DPEAKLET_WERROR=ON $(CMAKE_FLAGS)

.PHONY: all demo test test-sanitize test-tsan stress fuzz bench repeatability bootstrap configure \
	build clean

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

# Any sanitizer report fails its test: the undefined-behaviour checks abort
# (-fno-sanitize-recover=all), a leak makes the process exit non-zero.
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 LSAN_OPTIONS=report_objects=1

test-sanitize: bootstrap
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEAKLET_SANITIZE=ON \
		-DPEAKLET_WERROR=ON -DPEAKLET_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	$(SANITIZER_ENV) cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# A data race or a lock-order inversion fails its test; an impossible
# allocation returns null, as it does without the sanitizer.
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1

test-tsan: bootstrap
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEAKLET_SANITIZE=thread \
		-DPEAKLET_WERROR=ON -DPEAKLET_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	$(TSAN_ENV) ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS)

stress: build
	$(BUILD)/stress/peaklet_stress data/roofs1.jpg

fuzz:
	@./scripts/bootstrap.sh fuzz
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
		-DCMAKE_CXX_COMPILER=clang++ -DPEAKLET_BUILD_FUZZ=ON -DPEAKLET_BUILD_TESTS=OFF \
		-DPEAKLET_BUILD_MEX=OFF -DPEAKLET_BUILD_BENCH=OFF -DPEAKLET_WERROR=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	./scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

bench:
	@./scripts/bootstrap.sh bench
	$(CONFIGURE) -DPEAKLET_BUILD_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS) --target peaklet_bench
	$(BUILD)/bench/peaklet_bench $(BENCH_ARGS)
	@if grep -q '^PEAKLET_BUILD_PYTHON:BOOL=ON' $(BUILD)/CMakeCache.txt; then \
	  cmake --build $(BUILD) -j $(JOBS) --target peaklet_python peaklet_python_files && \
	  PYTHONPATH=$(BUILD)/python $(PYTHON) bench/python_rows.py $(PYTHON_BENCH_ARGS); \
	else echo "bench: the Python rows need PEAKLET_BUILD_PYTHON=ON"; fi

repeatability:
	@./scripts/bootstrap.sh bench
	$(CONFIGURE) -DPEAKLET_BUILD_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	$(PYTHON) bench/repeatability/repeatability.py --out $(BUILD)/repeatability --jobs $(JOBS) \
		--tool $(BUILD)/tools/peaklet --python-path $(BUILD)/python \
		--vlfeat-helper $(BUILD)/bench/repeatability/libpeaklet_vlfeat_mser.so $(REPEATABILITY_ARGS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
