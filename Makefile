# Thin wrapper over CMake. `make run` and `make test` install what is missing first.
BUILD ?= build
ASAN_BUILD ?= build-asan
ARGS ?=
# What `make run` serves when ARGS names no directory of its own (-d DIR or -d=DIR): the
# example site, not the working tree with its sources and build directories.
SITE ?= doc/site
JOBS ?= $(shell nproc)

PACKAGES := cmake ninja-build g++ pkg-config libboost1.81-dev zlib1g-dev libdeflate-dev libisal-dev \
            libgtest-dev libcurl4-openssl-dev curl wget aria2 python3 zip libarchive-tools p7zip-full \
            mandoc
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
PREFIX ?= /usr/local

.PHONY: deps configure build run test sanitize bench fuzz format format-check tidy clean install install-strip deb

# Installs those of the Debian packages $(1) that are missing.
define install_missing
	@missing=$$(for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi
endef

deps:
	$(call install_missing,$(PACKAGES))

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Builds the server alone, not the tests.
run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target vondralith
	./$(BUILD)/vondralith $(if $(filter -d -d=% --d --d=%,$(ARGS)),,-d $(SITE)) $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

sanitize: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DENABLE_SANITIZERS=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

# The same with the binary stripped of its debugging information (under a megabyte instead of twenty).
install-strip: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX) --strip

# The Debian package, built in $(DEB_BUILD) from a copy of the tree's files (the tracked
# ones and the new ones git does not ignore), so the tree itself stays clean. The package
# build skips the tests, which `make test` runs; `make deb DEB_PROFILES=` runs them too.
# The source package is built too (the copy without debian/ is the upstream tarball), for
# lintian: it checks the source and the binary upload, shows pedantic tags and fails on any
# warning. Then the package's autopkgtest, debian/tests/serve, runs the binary unpacked
# from the package.
# One warning is expected until the package goes to Debian: the first upload must close
# the bug that announces the intent to package it (ITP), and none has been filed yet. When
# it is, the changelog entry gets its "Closes: #NNNNNN" and this suppression goes.
DEB_LINTIAN_PENDING := initial-upload-closes-no-bugs
DEB_BUILD ?= build-deb
DEB_PROFILES ?= nocheck
DEB_PROFILE_FLAG := $(if $(DEB_PROFILES),-P$(DEB_PROFILES))
deb:
	$(call install_missing,git debhelper dpkg-dev fakeroot lintian curl python3)
	@dpkg-checkbuilddeps $(DEB_PROFILE_FLAG) 2>/dev/null || { $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get build-dep -y -qq $(DEB_PROFILE_FLAG) ./; }
	rm -rf $(DEB_BUILD) && mkdir -p $(DEB_BUILD)/vondralith
	git ls-files -z --cached --others --exclude-standard | \
	  tar --null --ignore-failed-read -T - -cf - | tar -xf - -C $(DEB_BUILD)/vondralith
	cd $(DEB_BUILD) && v=$$(dpkg-parsechangelog -l vondralith/debian/changelog -S Version) && \
	  tar --exclude=vondralith/debian -cJf vondralith_$${v%-*}.orig.tar.xz vondralith && \
	  dpkg-source -b vondralith
	cd $(DEB_BUILD)/vondralith && \
	  DEB_BUILD_OPTIONS="$(filter nocheck,$(DEB_PROFILES)) $(DEB_BUILD_OPTIONS)" \
	  dpkg-buildpackage -us -uc -b $(DEB_PROFILE_FLAG)
	lintian -I --pedantic --fail-on warning --suppress-tags $(DEB_LINTIAN_PENDING) \
	  $(DEB_BUILD)/vondralith_*.dsc $(DEB_BUILD)/vondralith_*.changes
	rm -rf $(DEB_BUILD)/root && dpkg-deb -x $(DEB_BUILD)/vondralith_*.deb $(DEB_BUILD)/root
	VONDRALITH=$(DEB_BUILD)/root/usr/bin/vondralith debian/tests/serve

bench: build
	bench/run.sh $(BUILD)/vondralith

# The fuzzers: CMake's fuzz targets (ENABLE_FUZZERS) built with clang in $(FUZZ_BUILD), with
# assertions on and light optimisation. `make fuzz FUZZ_TARGETS=path FUZZ_SECONDS=60` runs
# one target for a minute; corpora grow under fuzz/corpus/, which git ignores.
FUZZ_SECONDS ?= 600
FUZZ_BUILD ?= build-fuzzers
FUZZ_CXX ?= clang++-16
FUZZ_TARGETS ?= config_reader zip flag range path head
# The longest input of each target: a whole configuration file or archive for two, one
# header value, request target, request head or argument vector for the others.
config_reader_FUZZ_LEN = 16384
zip_FUZZ_LEN = 65536
flag_FUZZ_LEN = 4096
range_FUZZ_LEN = 4096
path_FUZZ_LEN = 4096
head_FUZZ_LEN = 4096

# Runs the target $(1) from its corpus.
define fuzz_one
mkdir -p fuzz/corpus/$(1)
$(FUZZ_BUILD)/$(1)_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=$($(1)_FUZZ_LEN) -timeout=10 -rss_limit_mb=2048 -dict=fuzz/$(1).dict fuzz/corpus/$(1)

endef

fuzz: deps
	@command -v $(FUZZ_CXX) >/dev/null 2>&1 || { $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq clang-16 libclang-rt-16-dev; }
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DENABLE_FUZZERS=ON -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(addsuffix _fuzz,$(FUZZ_TARGETS))
	[ -d fuzz/corpus/zip ] || python3 fuzz/zip_seeds.py fuzz/corpus/zip
	$(foreach t,$(FUZZ_TARGETS),$(call fuzz_one,$(t)))

# The C++ sources of the tree, for the format targets.
FORMAT_FILES = $$(find src tests bench fuzz -name '*.cpp' -o -name '*.h')

format:
	$(call install_missing,clang-format)
	clang-format -i $(FORMAT_FILES)

# Fails when a source differs from what clang-format makes of it (.clang-format); CI runs it.
format-check:
	$(call install_missing,clang-format)
	clang-format --dry-run --Werror $(FORMAT_FILES)

# clang-tidy over every source with the checks of .clang-tidy, and the same clang 16
# work-around for <expected> as the fuzz build; CI runs it.
TIDY ?= clang-tidy-16
tidy: build
	@command -v $(TIDY) >/dev/null 2>&1 || { $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq clang-tidy-16; }
	find src -name '*.cpp' | xargs -P $(JOBS) -n 8 $(TIDY) -p $(BUILD) --quiet \
	  --extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L \
	  --extra-arg=-Wno-builtin-macro-redefined

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(DEB_BUILD) $(FUZZ_BUILD)
