# SPDX-License-Identifier: MIT
# The two commands of the README: `make run` and `make test`.
BUILD_RELEASE := build
BUILD_TEST    := build-test
BUILD_FUZZ    := build-fuzz
FUZZ_SECONDS  ?= 60
TEST_FUZZ_SECONDS ?= 30
JOBS          ?= $(shell nproc)
CONFIG        ?= qel.cfg
PREFIX        ?= /usr/local

BUILD_PACKAGES := g++ cmake ninja-build pkg-config libc-ares-dev libssl-dev libcrypt-dev libgtest-dev libgmock-dev
# What make deb needs, and what the package test uses on the installed package:
# lintian, hardening-check (devscripts), logrotate, adduser, systemd-analyze.
DEB_BUILD_PACKAGES := debhelper dpkg-dev fakeroot
PACKAGE_TEST_PACKAGES := $(DEB_BUILD_PACKAGES) lintian devscripts logrotate adduser systemd
TEST_PACKAGES  := ngircd haproxy python3-prometheus-client inspircd atheme-services openssl iproute2 clang libclang-rt-14-dev irssi weechat-headless tmux valgrind groff-base nodejs \
	$(PACKAGE_TEST_PACKAGES)
DEB_PACKAGES   := $(BUILD_PACKAGES) $(TEST_PACKAGES)

DEB_DIR       := deb

.PHONY: all build run test deps deps-build irc-framework fuzz bench bench-docs install uninstall deb clean format

all: build

build:
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

$(CONFIG):
	@tools/make-config.sh $(CONFIG)

run: deps-build build $(CONFIG)
	./$(BUILD_RELEASE)/qel $(CONFIG)

deps-build:
	@tools/install-packages.sh $(BUILD_PACKAGES)

deps:
	@tools/install-packages.sh $(DEB_PACKAGES)

# The irc-framework client of the end-to-end tests, from the npm registry at the
# versions its lock file pins, each checked against the hash recorded there; no
# package's install script runs. A Node.js without npm gets Debian's npm.
irc-framework: deps
	@command -v npm >/dev/null 2>&1 || tools/install-packages.sh npm
	cd tests/irc-framework && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error

test: deps irc-framework
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=ON -DQEL_WERROR=ON
	cmake --build $(BUILD_TEST) -j $(JOBS)
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS)
	@# Each fuzz target runs briefly after replaying its regressions and seeds;
	@# TEST_FUZZ_SECONDS=0 only replays them.
	$(MAKE) fuzz FUZZ_SECONDS=$(TEST_FUZZ_SECONDS)

# libFuzzer targets, each run for FUZZ_SECONDS after replaying fuzz/regressions and the seeds.
fuzz: deps
	cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_COMPILER=clang++ -DQEL_FUZZ=ON -DQEL_TESTS=OFF -DQEL_WERROR=ON
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzzers
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run-fuzzers.sh $(BUILD_FUZZ)

# Benchmarks against other relays on loopback; not part of the tests.
BENCH_PACKAGES := socat haproxy nginx-light libnginx-mod-stream gnuplot-nox libssl-dev openssl
bench:
	@tools/install-packages.sh g++ cmake ninja-build $(BENCH_PACKAGES)
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF -DQEL_BENCH=ON
	cmake --build build-bench -j $(JOBS) --target qel qel-loadgen qel-echo qel-refrelay
	bench/run.sh build-bench

# The docs' copy of the chart is refreshed only on purpose, from the last make bench.
bench-docs:
	cp build-bench/bench-latency.png docs/bench-latency.png

install: build
	cmake --install $(BUILD_RELEASE) --prefix $(PREFIX)

# Removes what the last make install put in place, as listed by CMake.
uninstall:
	@test -f $(BUILD_RELEASE)/install_manifest.txt || \
		{ echo "Nothing installed from $(BUILD_RELEASE)/" >&2; exit 1; }
	xargs -d '\n' rm -f < $(BUILD_RELEASE)/install_manifest.txt
	-rmdir $(PREFIX)/share/qel 2>/dev/null
	rm -f $(BUILD_RELEASE)/install_manifest.txt

# The Debian package, built by dpkg-buildpackage from a copy of the tree, into $(DEB_DIR)/.
deb:
	@tools/install-packages.sh $(BUILD_PACKAGES) $(DEB_BUILD_PACKAGES)
	tools/make-deb.sh $(DEB_DIR)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD_RELEASE) $(BUILD_TEST) build-fuzz build-bench $(DEB_DIR)
