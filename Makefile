# Front door for the CMake build: `make run` shows the door on the sample BBS, `make test`
# runs every test. Each target first installs the Debian packages it needs that the machine
# lacks (tools/install-deps; INSTALL_DEPS=no skips that), then builds only what it needs.
BUILD ?= build
ASAN_BUILD ?= build-asan
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
INSTALL_DEPS ?= yes
export JOBS INSTALL_DEPS
DEPS := tools/install-deps
BUILDER := tools/build
comma := ,

# The commit make bench holds this tree's door against: the one before the display path's
# rework. Empty skips it.
BENCH_BASELINE ?= baae7ba

.PHONY: all programs run run-caller sample-bbs test asan tsan bench profile fuzz fuzz-build \
        fuzz-replay pictures install format format-check clean

all: programs

# The door and its tools: no GoogleTest, Google Benchmark or Node.js.
programs:
	@$(DEPS) run
	$(BUILDER) $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) programs

# $(call make-bbs,DIR): the sample BBS made afresh in DIR from its text forms, so that every
# run starts from the same caller (the door writes the drop file back).
make-bbs = for f in examples/bbs/*.txt; do \
	  $(BUILD)/mkhost build "$$f" "$(1)/$$(basename "$$f" .txt)" || exit 1; \
	done && \
	cp examples/bbs/*.ANS examples/bbs/*.ASC "$(1)/"

# $(call with-bbs,COMMANDS): runs COMMANDS with a sample BBS of their own in $$bbs, removed
# afterwards, so that runs side by side never share a drop file.
with-bbs = bbs=$$(mktemp -d "$(abspath $(BUILD))/bbs.XXXXXX") && trap 'rm -rf "$$bbs"' EXIT HUP INT TERM && \
	$(call make-bbs,$$bbs) && $(1)

sample-bbs: programs
	rm -rf $(BUILD)/bbs && mkdir -p $(BUILD)/bbs && $(call make-bbs,$(BUILD)/bbs)

run: programs
	@$(call with-bbs,cd "$$bbs" && PCEXPRESS= "$(abspath $(BUILD))/vornwho" $(ARGS))

# The sample caller calling in: the door waits on $(HOST):$(PORT) for a telnet client.
# UTF8=1 sends the screen as UTF-8, for telnet in a UTF-8 terminal rather than a BBS client.
HOST ?= 127.0.0.1
PORT ?= 2323
UTF8 ?=
CALLER_LINE = listen:$(HOST):$(PORT)$(if $(filter 1 yes,$(UTF8)),$(comma)utf8)
run-caller: programs
	@$(call with-bbs,\
	  sed -e 's/^LocalLogon = 1/LocalLogon = 0/' -e 's/^BaudRate = 0/BaudRate = 28800/' \
	    examples/bbs/PCEDOOR.DA0.txt > "$$bbs/remote.txt" && \
	  $(BUILD)/mkhost build "$$bbs/remote.txt" "$$bbs/PCEDOOR.DA0" && \
	  echo "Vorn!WHO waits for a caller on $(HOST) port $(PORT): telnet $(HOST) $(PORT)" && \
	  cd "$$bbs" && PCEXPRESS= TAVRIN_COM1=$(CALLER_LINE) "$(abspath $(BUILD))/vornwho" $(ARGS))

test:
	@$(DEPS) test
	$(BUILDER) $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBUILD_TESTING=ON
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite once more under AddressSanitizer and UndefinedBehaviorSanitizer.
asan:
	@$(DEPS) asan
	$(BUILDER) $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DBUILD_TESTING=ON
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The suite under ThreadSanitizer: the machine is single-threaded by design; tests that play
# a caller from a second thread check that nothing is shared unguarded.
tsan:
	@$(DEPS) tsan
	$(BUILDER) build-tsan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE_THREAD=ON -DBUILD_TESTING=ON
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# The byte path and the door as a whole: each program ends with a table of its figures, each
# beside its reference from the same run, its target and met / NOT MET (README: Benchmarks,
# for BENCH_IDLE_SECONDS and the other settings).
bench:
	@$(DEPS) bench
	$(BUILDER) $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBUILD_TESTING=ON
	@if [ ! -x $(BUILD)/bench/serial_bench ]; then \
	  echo "benchmarks need Google Benchmark (libbenchmark-dev)"; exit 1; fi
	$(BUILD)/bench/serial_bench
	$(BUILD)/bench/display_bench
	$(BUILD)/bench/output_bench
	$(BUILD)/bench/door_bench
	$(BUILD)/bench/nodes_bench
	$(BUILD)/bench/shell_bench
	@if [ -n "$(BENCH_BASELINE)" ]; then BUILD=$(BUILD) bench/compare_builds.sh $(BENCH_BASELINE); fi

# Instructions a byte on the display path, by layer: callgrind counts one showing of a 1 MiB
# ANSI screen through DisplayFile to a caller on loopback TCP (bench/display_profile), from
# DisplayFile's start to its end, and bench/callgrind_layers.py puts each instruction with
# the layer of the source it comes from (inlined code included). Needs valgrind.
profile:
	@$(DEPS) bench
	$(BUILDER) $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBUILD_TESTING=ON display_profile
	@command -v valgrind >/dev/null || { echo "make profile needs valgrind"; exit 1; }
	valgrind --tool=callgrind --callgrind-out-file=$(BUILD)/display.callgrind \
	  --toggle-collect='kit::DisplayFile*' $(BUILD)/bench/display_profile
	python3 bench/callgrind_layers.py $(BUILD)/display.callgrind 1048576 --target 260

# The fuzz targets of fuzz/ (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer), built
# by clang in a build directory of their own. `make fuzz` runs each for FUZZ_SECONDS from its
# committed seeds, keeping what it finds in $(FUZZ_BUILD)/corpus/ and any crash in
# $(FUZZ_BUILD)/artifacts/; `make fuzz-replay` runs each committed seed once.
FUZZ_BUILD ?= build-fuzz
FUZZ_CXX ?= clang++-16
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := $(sort $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp)))

fuzz-build:
	@$(DEPS) fuzz
	$(BUILDER) $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DFUZZ=ON fuzzers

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

# The README's pictures in docs/, drawn by ansilove from what the door itself shows on the
# sample BBS: the sysop's screen (its screen dump), the bytes a caller receives, and the
# report of a runtime error.
pictures:
	@$(DEPS) pictures
	$(BUILDER) $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) programs dump_to_bin
	tools/pictures/make-pictures $(BUILD) docs

# The programs and their manual pages, under DESTDIR$(PREFIX).
PREFIX ?= /usr/local
BINDIR ?= $(PREFIX)/bin
MANDIR ?= $(PREFIX)/share/man
PROGRAMS := vornwho $(sort $(basename $(notdir $(wildcard tools/*.cpp))))

install: programs
	install -d "$(DESTDIR)$(BINDIR)" "$(DESTDIR)$(MANDIR)/man1"
	install -m 755 $(addprefix $(BUILD)/,$(PROGRAMS)) "$(DESTDIR)$(BINDIR)/"
	install -m 644 $(wildcard man/*.1) "$(DESTDIR)$(MANDIR)/man1/"

# The tree's C++ as clang-format (14, Debian's) lays it out: `make format` rewrites it,
# `make format-check` (run by CI) fails on any file that differs.
CLANG_FORMAT ?= clang-format-14
format:
	@$(DEPS) format
	$(CLANG_FORMAT) -i $$(git ls-files '*.cpp' '*.h')

format-check:
	@$(DEPS) format
	$(CLANG_FORMAT) --dry-run --Werror $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
