# Thin front over CMake. `make` builds (optimised, with debug info), `make test` runs every test,
# `make asan-test` the same under AddressSanitizer and UndefinedBehaviorSanitizer, `make shell`
# opens the interactive SQL shell on DB (a demo file by default).
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
DB ?= demo.db
SLT_DIR ?= ../shared/conformance/slt
CMAKE_FLAGS ?=
# Debian's tcl8.6 package installs tclsh8.6; the plain name comes from the tcl package.
TCLSH ?= $(shell command -v tclsh8.6 || command -v tclsh || echo tclsh)

.PHONY: all build test asan-test bench shell install fuzz conformance clean

all: build

build:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

asan-test:
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTAVREL_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LD_PRELOAD="$$(gcc -print-file-name=libasan.so)" ctest --output-on-failure -j $(JOBS)

bench: build
	@cmake --build $(BUILD) --target bench_programs -j $(JOBS)
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b" || true; done
	@for t in bench/*.tcl; do [ -f "$$t" ] && TAVREL_LIB=$(BUILD)/libtavrel3612.so $(TCLSH) "$$t"; done; true

# The build's progress would mix with the shell's output: it is shown only when the build fails.
shell:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target tavrel3612 >/dev/null || \
	  cmake --build $(BUILD) --target tavrel3612
	@TAVREL_LIB=$(BUILD)/libtavrel3612.so $(TCLSH) tools/shell.tcl $(DB)

# The whole SQL logic test corpus, every file on a fresh database; the records listed in
# test/slt/known-failures.txt are printed but only other failures fail.
conformance: build
	@TAVREL_LIB=$(BUILD)/libtavrel3612.so $(TCLSH) tools/slt/slt.tcl \
	  -known test/slt/known-failures.txt $$(ls $(SLT_DIR)/*.test $(SLT_DIR)/evidence/*.test)

install: build
	cmake --install $(BUILD)

fuzz:
	@cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DTAVREL_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build build-fuzz -j $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
