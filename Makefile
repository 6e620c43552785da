# The README's commands. Each target sets itself up from nothing but Python, pip, g++ and CMake.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip --disable-pip-version-check
BUILD_DEPS := "scikit-build-core>=0.10" "numpy>=2.0" scipy ninja

.PHONY: demo test install format-check include-check asan bench fuzz fuzz-h5ad fuzz-h5ad-asan clean

$(VENV)/.ready:
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q $(BUILD_DEPS)
	touch $@

# Builds both micro-architecture levels (incrementally, in build/) and installs them into the venv,
# with what the tests and the job need beside numpy and scipy.
install: $(VENV)/.ready
	$(PIP) install -q --no-build-isolation ".[test,job]"

# The clustering job; `make demo ARGS=cells.h5ad` runs it on your own file.
demo: install
	$(PY) -m quorix.job $(ARGS)

test: install
	cd tests && ../$(PY) -m pytest -q -p no:cacheprovider

# ruff and clang-format on the lines changed since BASE (default: what the last commit changed).
# Pinned as in the dev extra: another version may format the same code differently.
FORMAT_TOOLS := "ruff==0.17.8" "clang-format==23.1.8"
format-check: $(VENV)/.ready
	$(PIP) install -q $(FORMAT_TOOLS)
	$(PY) .ci/format $(BASE)

# Kernels and the shared core/ are plain C++: nothing under a kernels/ or core/ folder includes
# Python.h (nor the NumPy headers, which include it) or a header of the call frame in frame/.
include-check:
	@! grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]*/)?(Python\.h|numpy/|frame/)' \
		src/quorix/core src/quorix/*/kernels || { echo "include-check: the includes above break the rule"; exit 1; }

# The same tests against an AddressSanitizer + UndefinedBehaviorSanitizer build.
ASAN_VENV := .venv-asan
ASAN_RUNTIME = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
asan:
	$(MAKE) VENV=$(ASAN_VENV) $(ASAN_VENV)/.ready
	$(ASAN_VENV)/bin/python -m pip install -q --no-build-isolation \
		-C cmake.define.QUORIX_SANITIZE=ON -C cmake.build-type=RelWithDebInfo -C build-dir=build/asan ".[test,job]"
	cd tests && LD_PRELOAD="$(ASAN_RUNTIME)" PYTHONMALLOC=malloc \
		ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		QUORIX_SANITIZED=1 ../$(ASAN_VENV)/bin/python -m pytest -q -p no:cacheprovider

# scanpy, the job's peer, lives in an environment of its own with the pins scanpy 1.11 needs on this
# Python: it calls getnnz on SciPy's sparse arrays (gone in SciPy 1.14), and its neighbour graph
# fails to compile against umap-learn 0.6.
PEERS_VENV := .venv-peers
$(PEERS_VENV)/.ready:
	$(PYTHON) -m venv $(PEERS_VENV)
	$(PEERS_VENV)/bin/python -m pip --disable-pip-version-check install -q scanpy igraph leidenalg "scipy<1.14" "umap-learn<0.6"
	touch $@

bench: install $(PEERS_VENV)/.ready
	$(PIP) install -q --no-build-isolation ".[bench]"
	QUORIX_PEERS_PYTHON=$(PEERS_VENV)/bin/python $(PY) benchmarks/run_all.py

# Fuzzes the global-heap string decoding against a plain decoder, under AddressSanitizer and
# UBSan: libFuzzer for FUZZ_SECONDS when clang++ (with libomp-dev) is installed, otherwise the
# seeded standalone driver for FUZZ_CASES generated heaps. The test suite runs a short round.
FUZZ_SECONDS ?= 600
FUZZ_CASES ?= 100000
FUZZ_FLAGS := -std=c++20 -O1 -g -fopenmp -Isrc/quorix -fsanitize=address,undefined -fno-sanitize-recover=all
fuzz:
	mkdir -p build/fuzz/corpus
	if command -v clang++ >/dev/null; then \
		clang++ $(FUZZ_FLAGS) -fsanitize=fuzzer fuzz/fuzz_global_heap.cpp -o build/fuzz/fuzz_global_heap && \
		ASAN_OPTIONS=allocator_may_return_null=1 build/fuzz/fuzz_global_heap \
			-max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=4096 build/fuzz/corpus; \
	else \
		g++ $(FUZZ_FLAGS) -DQUORIX_STANDALONE_FUZZ fuzz/fuzz_global_heap.cpp -o build/fuzz/fuzz_global_heap && \
		ASAN_OPTIONS=allocator_may_return_null=1 build/fuzz/fuzz_global_heap $(FUZZ_CASES) $$RANDOM; \
	fi

# Mutation fuzz of read_h5ad: FUZZ_MUTANTS mutants of 12 seed layouts per thread count, on
# FUZZ_JOBS fork servers at once, and a table of outcomes; fuzz-h5ad-asan reads them under
# AddressSanitizer + UBSan (the build of `make asan`).
FUZZ_MUTANTS ?= 5000
FUZZ_JOBS ?= 4
fuzz-h5ad: install
	$(PY) fuzz/h5ad_mutants.py --mutants $(FUZZ_MUTANTS) --jobs $(FUZZ_JOBS) --threads 1 4

fuzz-h5ad-asan:
	$(MAKE) VENV=$(ASAN_VENV) $(ASAN_VENV)/.ready
	$(ASAN_VENV)/bin/python -m pip install -q --no-build-isolation \
		-C cmake.define.QUORIX_SANITIZE=ON -C cmake.build-type=RelWithDebInfo -C build-dir=build/asan ".[test,job]"
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		$(ASAN_VENV)/bin/python fuzz/h5ad_mutants.py --preload "$(ASAN_RUNTIME)" --timeout 60 \
		--mutants $(FUZZ_MUTANTS) --jobs $(FUZZ_JOBS) --threads 1 4

clean:
	rm -rf build $(VENV) $(ASAN_VENV) $(PEERS_VENV)
