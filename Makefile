# make        install what is missing, build build/korimo
# make run    ... and start the server (console, port 8080 unless PORT=...)
# make check  ... and run the quick tests: the format and the normal build's
#             tests but the browser's and the package's (about 30 s
#             once built; no sanitizers, no fuzzing)
# make test   ... and run every test (its builds treat warnings as errors)
# make format rewrite the C++ sources as clang-format writes them
# make fuzz   run every fuzz target for FUZZ_SECONDS (default 300)
# make bench  the benchmark beside a reference server
# make stress the long fault run (about 5 min): the 60 s limits, slow-client
#             attacks (slowhttptest), 10 000 silent connections at the cap,
#             5000 trickling posts at the cap
# make install  install under PREFIX (default /usr/local), DESTDIR honoured
# make deb    build korimo_<version>_<arch>.deb in DEB_DIR (default build/deb)
BUILD ?= build
PORT ?= 8080
PREFIX ?= /usr/local
DEB_DIR ?= $(BUILD)/deb
CMAKE_FLAGS ?=
ifdef CI
CMAKE_FLAGS += -DKORIMO_WERROR=ON
endif

.PHONY: all deps build run check test format fuzz bench stress install deb clean

all: build

deps:
	@scripts/install-deps.sh build

build: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j2

run: build
	$(BUILD)/korimo --port $(PORT)

# The same build folder and flags as make test, so that each reuses the
# other's build.
check:
	@scripts/install-deps.sh check
	@$(MAKE) --no-print-directory build CMAKE_FLAGS="$(CMAKE_FLAGS) -DKORIMO_WERROR=ON"
	@SANITIZERS=0 FUZZ_SECONDS=0 EXCLUDE='^(browser|package$$)' scripts/run-tests.sh $(BUILD)

test:
	@scripts/install-deps.sh test
	@scripts/setup-browser-test.sh
	@$(MAKE) --no-print-directory build CMAKE_FLAGS="$(CMAKE_FLAGS) -DKORIMO_WERROR=ON"
	@scripts/run-tests.sh $(BUILD)

format:
	@scripts/install-deps.sh check
	@scripts/check-format.sh --fix

fuzz:
	@scripts/install-deps.sh test
	@FUZZ_SECONDS=$${FUZZ_SECONDS:-300} scripts/fuzz.sh

bench: build
	@scripts/install-deps.sh bench
	@BUILD_DIR=$(CURDIR)/$(BUILD) scripts/bench.sh

install: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	@cmake --build $(BUILD) -j2
	@DESTDIR=$(DESTDIR) cmake --install $(BUILD)
	@# The service's group (korimo-ctl), on this machine only: systemd reads
	@# sysusers.d from /usr/lib, /etc and /run, not from PREFIX.
	@if [ -z "$(DESTDIR)" ] && command -v systemd-sysusers >/dev/null; then \
	  systemd-sysusers $(PREFIX)/lib/sysusers.d/korimo.conf; fi

deb:
	@scripts/install-deps.sh package
	@scripts/build-deb.sh $(DEB_DIR)

stress: build
	@BUILD_DIR=$(CURDIR)/$(BUILD) scripts/stress.sh

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
