# The two set-up commands of the README. Each installs what it needs first.
BUILD ?= build
WINBUILD ?= build-windows
JOBS ?= $(shell nproc)
WINE_RUN = cmake/wine-run.sh $(abspath $(WINBUILD))/wine-prefix

.PHONY: deps configure build run test test-windows clean

deps:
	@bash tools/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/app/vellimap

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The libraries and their tests built for Windows with MinGW-w64 and run under Wine.
test-windows:
	@JOBS=$(JOBS) bash tools/install-windows-deps.sh
	@cmake -S . -B $(WINBUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@$(WINE_RUN) wineboot --init >/dev/null 2>&1
	@cmake --build $(WINBUILD) -j $(JOBS)
	@# One Wine server for the whole run, so the tests that start together do not
	@# race to start it. Its services are started before the tests, with no output
	@# to inherit: started by a test they would hold its output open, and ctest
	@# would wait for that test until the server ends. A test that fails is run
	@# once more: seldom, a Wine process dies before the test starts, with no
	@# output; a real failure fails twice.
	@export WINEPREFIX=$(abspath $(WINBUILD))/wine-prefix; /usr/lib/wine/wineserver -p; \
		$(WINE_RUN) wineboot </dev/null >/dev/null 2>&1; \
		cd $(WINBUILD) && ctest --output-on-failure --repeat until-pass:2 -j $(JOBS); \
		status=$$?; /usr/lib/wine/wineserver -k 2>/dev/null; exit $$status

clean:
	@rm -rf $(BUILD) $(WINBUILD)
