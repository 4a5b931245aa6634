# The two commands of the README: `make run` and `make test`.
BUILD_RELEASE := build
BUILD_TEST    := build-test
JOBS          ?= $(shell nproc)
CONFIG        ?= qel.cfg
PREFIX        ?= /usr/local

BUILD_PACKAGES := g++ cmake ninja-build libgtest-dev libgmock-dev
TEST_PACKAGES  := ngircd clang irssi weechat-headless tmux valgrind
DEB_PACKAGES   := $(BUILD_PACKAGES) $(TEST_PACKAGES)

.PHONY: all build run test deps deps-build fuzz bench install clean format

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

test: deps
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=ON
	cmake --build $(BUILD_TEST) -j $(JOBS)
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS)

install: build
	cmake --install $(BUILD_RELEASE) --prefix $(PREFIX)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD_RELEASE) $(BUILD_TEST) build-fuzz build-bench
