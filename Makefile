# The two commands a newcomer needs: `make run` and `make test`. Both install what is missing.
SHELL := /bin/bash
.SHELLFLAGS := -eo pipefail -c
JOBS ?= 2
BUILD := build
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Compiles are cached (ccache) across the build folders and across clones of this tree: the
# app, sanitizer, fuzz and release builds share most of their sources.
export CMAKE_C_COMPILER_LAUNCHER := ccache
export CMAKE_CXX_COMPILER_LAUNCHER := ccache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

DEB_PACKAGES := build-essential cmake ninja-build pkg-config git ccache \
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libsecret-1-dev libxss-dev libxtst-dev \
  libcurl4-openssl-dev nlohmann-json3-dev libbrotli-dev libssl-dev libgtest-dev libgmock-dev \
  libcpp-httplib-dev libsqlite3-dev libicu-dev clang-19 libclang-rt-19-dev \
  libwayland-dev wayland-protocols plasma-wayland-protocols sway wtype \
  xvfb xauth x11-utils dbus-x11 gnome-keyring libgl1-mesa-dri webkit2gtk-driver chromium \
  python3-gi xdotool

.PHONY: all deps deps-debian deps-npm build run desktop-entry test test-host test-sanitizers test-page e2e bench bench-shown clean \
  fuzz-build fuzz test-fuzz soak
.PHONY: package test-package
.PHONY: test-desktops-light test-desktops

all: build

deps: deps-debian deps-npm

deps-debian:
	@missing=$$(for p in $(DEB_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	command -v npm >/dev/null || missing="$$missing nodejs npm"; \
	if [ -n "$$missing" ]; then \
	  echo "Installing Debian packages:" $$missing; \
	  $(SUDO) apt-get update -qq; \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

# npm does not always write node_modules/.package-lock.json, so a stamp of our own tells
# whether the installed modules match the lock file.
deps-npm:
	@if [ ! -f page/node_modules/.installed ] || [ page/package-lock.json -nt page/node_modules/.installed ]; then \
	  npm --prefix page ci --no-audit --no-fund && touch page/node_modules/.installed; \
	fi

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOURGLADE_AUTOMATION=ON
	cmake --build $(BUILD) -j $(JOBS)

run: build desktop-entry
	./localservice/run-with-app.sh $(BUILD)

# Registers the built app as the handler of its deep-link scheme for this user.
APPS_DIR = $${XDG_DATA_HOME:-$$HOME/.local/share}/applications
desktop-entry:
	@mkdir -p "$(APPS_DIR)"
	@sed -e "s|@APP@|$(CURDIR)/$(BUILD)/host/hourglade|" -e "s|@ICON@|$(CURDIR)/icons/128x128.png|" \
	  host/com.hourglade.desktop.desktop.in > "$(APPS_DIR)/com.hourglade.desktop.desktop"
	@if command -v xdg-mime >/dev/null; then \
	  xdg-mime default com.hourglade.desktop.desktop x-scheme-handler/com.hourglade.desktop; fi
	@if command -v update-desktop-database >/dev/null; then \
	  update-desktop-database "$(APPS_DIR)" >/dev/null 2>&1 || true; fi
	@echo "Installed $(APPS_DIR)/com.hourglade.desktop.desktop (handler of com.hourglade.desktop:)"

test: build test-host test-sanitizers test-fuzz test-page test-package e2e test-desktops-light
	@echo "All test suites passed."

test-host:
	HOURGLADE_ISOLATED=1 host/tests/with-desktop.sh \
	  ctest --test-dir $(BUILD) --output-on-failure -j 1

# Logic-only builds of the host tests: ASan+UBSan, and TSan for the runtime's threads.
test-sanitizers: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHOURGLADE_GUI=OFF \
	  -DHOURGLADE_LOCALSERVICE=OFF \
	  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"
	cmake --build build-asan -j $(JOBS) --target host_unit_tests
	ASAN_OPTIONS=detect_leaks=1 build-asan/host/tests/host_unit_tests
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHOURGLADE_GUI=OFF \
	  -DHOURGLADE_LOCALSERVICE=OFF -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer"
	cmake --build build-tsan -j $(JOBS) --target host_unit_tests
	TSAN_OPTIONS=halt_on_error=1 build-tsan/host/tests/host_unit_tests

# libFuzzer targets, one per outside input, under ASan+UBSan (clang 19: its C++23 library
# support matches the host's). `make fuzz` runs each FUZZ_SECONDS; `make test` briefly.
FUZZ_SECONDS ?= 60
FUZZ_TEST_SECONDS ?= 8
fuzz-build: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHOURGLADE_GUI=OFF -DHOURGLADE_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DCMAKE_CXX_FLAGS="-O1 -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer"
	cmake --build build-fuzz -j $(JOBS)

fuzz: fuzz-build
	host/tests/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS)

test-fuzz: fuzz-build
	host/tests/run-fuzzers.sh build-fuzz $(FUZZ_TEST_SECONDS)

test-page: deps
	npm --prefix page test

# The Debian package, built from a Release configuration of the app alone. The deployment's
# constants are the HOURGLADE_* cache variables (set them with PACKAGE_CMAKE_FLAGS, e.g.
# PACKAGE_CMAKE_FLAGS="-DHOURGLADE_API_ORIGIN=https://api.example.com"); the local CA trust, the
# development page and the automation are off. Debian's hardening flags apply (without -g: the
# package's binary is stripped). The package's tools come with `make deps`.
RELEASE_BUILD := build-release
DEB_PACKAGES += librsvg2-common desktop-file-utils appstream lintian
DEB_FLAGS = $(shell DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get $(1))
package: deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DHOURGLADE_TRUST_LOCAL_CA=OFF -DHOURGLADE_DEV_PAGE=OFF -DHOURGLADE_AUTOMATION=OFF \
	  -DHOURGLADE_LOCALSERVICE=OFF -DHOURGLADE_PAGE_DIST=$(CURDIR)/$(RELEASE_BUILD)/dist \
	  -DCMAKE_CXX_FLAGS="$(call DEB_FLAGS,CPPFLAGS) $(filter-out -g -O2,$(call DEB_FLAGS,CXXFLAGS))" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(call DEB_FLAGS,LDFLAGS)" \
	  $(PACKAGE_CMAKE_FLAGS)
	@echo "Build constants of the package:"
	@cmake -L -N $(RELEASE_BUILD) | grep '^HOURGLADE_' | sed 's/^/  /'
	@if cmake -L -N $(RELEASE_BUILD) | grep -q '^HOURGLADE_API_ORIGIN:STRING=https://localhost'; then \
	  echo "Note: the service constants are the local reference service's (a test package)"; fi
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target hourglade package_files
	cd $(RELEASE_BUILD) && cpack -G DEB
	@deb=$(RELEASE_BUILD)/hourglade_0.1.0_$$(dpkg --print-architecture).deb; \
	  echo "Built $$deb: $$(du -k $$deb | cut -f1) KiB, installed $$(dpkg-deb -f $$deb Installed-Size) KiB"; \
	  echo "Depends: $$(dpkg-deb -f $$deb Depends)"

# Builds the package, then checks it as a user's machine would take it.
test-package: package
	HOURGLADE_ISOLATED=1 host/tests/with-desktop.sh host/packaging/test-package.sh $(RELEASE_BUILD)

# The whole app driven through WebKitWebDriver, each scenario in a private desktop session.
e2e: build
	e2e/run.sh $(BUILD)

# The app on real desktops, each in a private session, checked from screenshots and the desktop's
# own interfaces (e2e/desktops/). Each target installs its desktops' Debian packages first;
# `make test` runs the lighter ones, `make test-desktops` all of them.
DESKTOPS_LIGHT := sway xfce gnome
DESKTOPS_HEAVY := kde cinnamon mate lxqt
DESKTOP_PACKAGES_LIGHT := sway waybar wtype grim xfce4-panel xfwm4 xfconf imagemagick \
  libgtk-3-bin libglib2.0-bin util-linux x11-utils xdotool python3-gi gir1.2-gtk-3.0 \
  gnome-shell gnome-shell-extension-appindicator dbus-daemon dbus-bin fuse3
DESKTOP_PACKAGES_HEAVY := kwin-wayland plasma-workspace plasma-desktop kded5 qtwayland5 \
  kactivitymanagerd breeze \
  cinnamon xapp-sn-watcher \
  mate-panel marco mate-settings-daemon-common mate-notification-daemon \
  lxqt-panel lxqt-notificationd openbox
# Installs the Debian packages named in $(1) that are missing, without their recommendations
# (a desktop's recommendations pull in whole sessions the checks do not use).
define install-debs
	@missing=$$(for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing Debian packages:" $$missing; \
	  $(SUDO) apt-get update -qq; \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
	    --no-install-recommends $$missing; \
	fi
endef

# Checks that still fail on a desktop for a cause the app cannot mend there. They run with the
# others and are listed apart, so that `make test` stays a verdict on everything else; a known
# failure that passes says so. On sway a window comes forward only with an activation token made
# for a recent input event of the launcher or the bar: gtk-launch and waybar 0.9 give none, and a
# GTK 3 launcher asks with no input serial, which wlroots refuses. Plasma 5.27 hands a token
# for a click on the icon but none for an entry of its menu, so KWin keeps "Open Hourglade"'s
# window behind. Cinnamon 5.6 on the test's Xvfb screen answers a click on a notification with
# nothing at all (no ActionInvoked, no NotificationClosed, for any client's notification).
DESKTOP_KNOWN_FAILURES ?= sway:second_launch_brings_window_forward \
  sway:open_from_tray_brings_window_forward kde:open_from_tray_brings_window_forward \
  cinnamon:notification_click_brings_window_forward
export DESKTOP_KNOWN_FAILURES

# One desktop at a time: side by side, three desktops and their page screenshots load a
# two-core machine enough to run checks out of their time.
test-desktops-light: build
	$(call install-debs,$(DESKTOP_PACKAGES_LIGHT))
	/usr/bin/python3 -m unittest discover -s e2e/desktops -p 'test_*.py'
	status=0; for desktop in $(DESKTOPS_LIGHT); do \
	  e2e/desktops/run.sh $(BUILD) $$desktop || status=1; done; exit $$status

test-desktops: build
	$(call install-debs,$(DESKTOP_PACKAGES_LIGHT) $(DESKTOP_PACKAGES_HEAVY))
	/usr/bin/python3 -m unittest discover -s e2e/desktops -p 'test_*.py'
	e2e/desktops/run.sh $(BUILD) $(DESKTOPS_LIGHT) $(DESKTOPS_HEAVY)

bench: build
	$(BUILD)/host/tests/bench_runtime
	$(BUILD)/localservice/tests/localservice_bench
	$(BUILD)/localservice/tests/localservice_slow_clients_bench
	HOURGLADE_ISOLATED=1 host/tests/with-desktop.sh $(BUILD)/host/bench_shell
	HOURGLADE_ISOLATED=1 host/tests/with-desktop.sh $(BUILD)/host/tests/bench_quit
	host/tests/bench-side-by-side.sh $(BUILD)

# Only the side-by-side rows with the window shown (sign-in; main screen with a timer running):
# CPU and the frames the window drew, over BENCH_CPU_SECONDS (here 60 by default).
bench-shown: build
	BENCH_ONLY=shown BENCH_CPU_SECONDS=$${BENCH_CPU_SECONDS:-60} host/tests/bench-side-by-side.sh $(BUILD)

# The guard against the local service failing on purpose for SOAK_SECONDS (default 240).
soak: build
	$(BUILD)/host/tests/soak_faults

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz dist $(RELEASE_BUILD)
