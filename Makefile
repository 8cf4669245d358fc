# The README's commands: `make test` and `make demo` each do the whole set-up on a fresh Debian
# 12 machine; `make deb` makes the package.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

DEB_DIR := build/deb

.PHONY: test demo deps build deb clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && $(CURDIR)/scripts/test-netns ctest --output-on-failure -j $(JOBS) --timeout 600

demo: build
	BUILD=$(BUILD) ./scripts/demo

# The Debian package, build/deb/dulm_<version>_<arch>.deb: unsigned, binary only, built from
# scratch in build/deb/obj with the build settings in CMAKE_FLAGS.
deb: deps
	mkdir -p $(DEB_DIR)
	DULM_CMAKE_FLAGS="$(CMAKE_FLAGS)" dpkg-buildpackage -b --no-sign \
	  --buildinfo-option=-u$(DEB_DIR) --changes-option=-u$(DEB_DIR) \
	  --buildinfo-file=$(DEB_DIR)/dulm_$$(dpkg-parsechangelog -S Version)_$$(dpkg-architecture -qDEB_HOST_ARCH).buildinfo \
	  --changes-file=$(DEB_DIR)/dulm_$$(dpkg-parsechangelog -S Version)_$$(dpkg-architecture -qDEB_HOST_ARCH).changes

clean:
	rm -rf $(BUILD) build-*
