# Front door for the CMake build: `make run` shows the door on the sample BBS, `make test`
# runs every test.
BUILD ?= build
ASAN_BUILD ?= build-asan
GENERATOR := $(if $(shell command -v ninja 2>/dev/null),-G Ninja,)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all run run-caller sample-bbs test asan tsan bench fuzz fuzz-build fuzz-replay format clean

all: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The sample BBS, made afresh from its text forms so that every run starts from the same
# caller (the door writes the drop file back).
sample-bbs: all
	rm -rf $(BUILD)/bbs && mkdir -p $(BUILD)/bbs
	for f in examples/bbs/*.txt; do \
	  $(BUILD)/mkhost build "$$f" "$(BUILD)/bbs/$$(basename "$$f" .txt)" || exit 1; \
	done
	cp examples/bbs/*.ANS examples/bbs/*.ASC $(BUILD)/bbs/

run: sample-bbs
	cd $(BUILD)/bbs && PCEXPRESS= ../vornwho $(ARGS)

# The sample caller calling in: the door waits on 127.0.0.1:$(PORT) for a telnet client.
PORT ?= 2323
run-caller: sample-bbs
	sed 's/^LocalLogon = 1/LocalLogon = 0/' examples/bbs/PCEDOOR.DA0.txt > $(BUILD)/bbs/remote.txt
	$(BUILD)/mkhost build $(BUILD)/bbs/remote.txt $(BUILD)/bbs/PCEDOOR.DA0
	cd $(BUILD)/bbs && PCEXPRESS= TAVRIN_COM1=listen:127.0.0.1:$(PORT) ../vornwho $(ARGS)

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite once more under AddressSanitizer and UndefinedBehaviorSanitizer.
asan:
	cmake -S . -B $(ASAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The suite under ThreadSanitizer: the machine is single-threaded by design; tests that play
# a caller from a second thread check that nothing is shared unguarded.
tsan:
	cmake -S . -B build-tsan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE_THREAD=ON
	cmake --build build-tsan -j $(JOBS)
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# The byte path and the door as a whole, each figure beside its plain reference (a C program
# on the same kind of socket, a trivial C++ program). BENCH_IDLE_SECONDS=60 is the wait the
# idle figures are measured over.
bench: all
	@if [ ! -x $(BUILD)/bench/serial_bench ]; then \
	  echo "benchmarks need Google Benchmark (libbenchmark-dev)"; exit 1; fi
	$(BUILD)/bench/serial_bench
	$(BUILD)/bench/display_bench
	$(BUILD)/bench/output_bench
	$(BUILD)/bench/door_bench
	$(BUILD)/bench/nodes_bench
	$(BUILD)/bench/shell_bench

# The fuzz targets of fuzz/ (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer), built
# by clang in a build directory of their own. `make fuzz` runs each for FUZZ_SECONDS from its
# committed seeds, keeping what it finds in $(FUZZ_BUILD)/corpus/ and any crash in
# $(FUZZ_BUILD)/artifacts/; `make fuzz-replay` runs each committed seed once.
FUZZ_BUILD ?= build-fuzz
FUZZ_CXX ?= clang++-16
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := $(sort $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp)))

fuzz-build:
	cmake -S . -B $(FUZZ_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DFUZZ=ON
	cmake --build $(FUZZ_BUILD) --target fuzzers -j $(JOBS)

fuzz: fuzz-build
	mkdir -p $(FUZZ_BUILD)/artifacts
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  $(FUZZ_BUILD)/fuzz/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=30 \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$t- \
	    $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t || exit 1; \
	done

fuzz-replay: fuzz-build
	for t in $(FUZZ_TARGETS); do \
	  $(FUZZ_BUILD)/fuzz/$${t}_fuzz -timeout=30 fuzz/corpus/$$t/* || exit 1; \
	done

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
