# The two commands of README.md, and the steps they are made of.
#   make run    the clock on the virtual board
#   make test   every test (exit 0 means green)
#   make debug  IMAGE (default Tessaly) on the virtual board with gdb-multiarch attached
#   make check  sanitizers, static analysis, reproducible firmware, C++ layout (scripts/check.sh)
#   make fuzz   the fuzz targets, FUZZ_SECONDS each (scripts/fuzz.sh)
#   make view   the clock live in a browser page

JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
BUILD := build

.PHONY: all setup setup-firmware firmware tessaly host vboard run-programs run-host run view test check fuzz glyphs bench debug clean \
        flash-tessaly flash-brinmor flash-glyphs

all: firmware host

# Installs what the targets asked for use and no more (scripts/setup.sh): `make run`
# and `make view` the toolchain, the vboard's libraries and the font sources; test,
# check, fuzz, debug and flash what each adds. Other goals (all, firmware, host) build
# the tests too.
setup_of = $(if $(filter run view test check fuzz debug,$(1)),$(1),$(if $(filter flash-%,$(1)),flash,test))
SETUP_FOR := $(sort $(foreach goal,$(or $(MAKECMDGOALS),all),$(call setup_of,$(goal))))
setup:
	@bash scripts/setup.sh $(SETUP_FOR)

# (make run's firmware half installs the ARM toolchain itself: see run-programs)
FIRMWARE_SETUP ?= setup
$(BUILD)/firmware/CMakeCache.txt: | $(FIRMWARE_SETUP)
	cmake --preset firmware >/dev/null

# HOST_CONFIG: run-programs configures a fresh tree with the board in a few large compile
# units (VBOARD_UNITY, vboard/CMakeLists.txt); `host` configures it again without them.
$(BUILD)/host/CMakeCache.txt: | setup
	cmake --preset host $(HOST_CONFIG) >/dev/null

# the GlyphLoader image carries the glyph image, so it is made first
firmware: setup $(BUILD)/firmware/CMakeCache.txt glyphs
	cmake --build --preset firmware -j $(JOBS)

# A tree first configured by make run has no tests and no Python module (no GoogleTest
# or pybind11 then), and its board in a few large units: configured again, with the tests
# and with the board's sources one by one (which editors and clang-tidy need).
host: setup $(BUILD)/host/CMakeCache.txt
	@grep -q '^HOST_TESTS:INTERNAL=ON' $(BUILD)/host/CMakeCache.txt && grep -q '^VBOARD_PYTHON_DIR:' $(BUILD)/host/CMakeCache.txt \
	  && ! grep -q '^VBOARD_UNITY:BOOL=ON' $(BUILD)/host/CMakeCache.txt || cmake --preset host -DVBOARD_UNITY=OFF >/dev/null
	cmake --build --preset host -j $(JOBS)

glyphs: setup $(BUILD)/host/CMakeCache.txt
	cmake --build --preset host --target glyphs -j $(JOBS)

# The vboard program alone (run and view build no test programs).
vboard: setup $(BUILD)/host/CMakeCache.txt
	cmake --build --preset host --target vboard -j $(JOBS)

# What run and view run: Tessaly, the glyph image and the vboard program. The host side's
# packages are installed first (a few MB); then the host side builds while the ARM
# toolchain (most of a fresh machine's download) is installed, and the firmware after it.
# The two build side by side, so neither one's configure, links and glyph drawing leave a
# core idle. (The builds inside take their own -j, not this make's jobserver.)
run-programs:
	@bash scripts/setup.sh run-host
	@$(MAKE) -j2 tessaly run-host SETUP_FOR=run-host FIRMWARE_SETUP=setup-firmware HOST_CONFIG=-DVBOARD_UNITY=ON
setup-firmware:
	@bash scripts/setup.sh run-firmware
tessaly: $(BUILD)/firmware/CMakeCache.txt | $(FIRMWARE_SETUP)
	MAKEFLAGS= cmake --build --preset firmware --target Tessaly -j $(JOBS)
run-host: $(BUILD)/host/CMakeCache.txt
	MAKEFLAGS= cmake --build --preset host --target glyphs vboard -j $(JOBS)

# Tessaly on the virtual board: the screen's text, the console, and the picture.
RUN_SECONDS ?= 5
SCREENS := $(BUILD)/screens
run: run-programs
	@mkdir -p $(SCREENS)
	@$(BUILD)/host/vboard $(BUILD)/firmware/Tessaly.elf --seconds $(RUN_SECONDS) --stats --screen-text \
	    --screenshot $(SCREENS)/tessaly.png --console $(SCREENS)/tessaly-console.txt \
	    >$(SCREENS)/tessaly-screen.txt; status=$$?; \
	  echo "== Tessaly after $(RUN_SECONDS) simulated seconds: the screen"; cat $(SCREENS)/tessaly-screen.txt; \
	  echo "== the console (USART1)"; cat $(SCREENS)/tessaly-console.txt; \
	  echo "== the picture: $(SCREENS)/tessaly.png"; exit $$status

# Tessaly live: the page at the URL printed shows the panel, the console and the
# controls (vboard/README.md); Ctrl-C stops. VIEW_PORT=0 takes any free port.
VIEW_PORT ?= 0
VIEW_PACE ?= 1
view: run-programs
	@$(BUILD)/host/vboard $(BUILD)/firmware/Tessaly.elf --serve $(VIEW_PORT) --pace $(VIEW_PACE)

test: firmware host glyphs
	ctest --preset host -j $(JOBS)

check: firmware host glyphs
	JOBS=$(JOBS) bash scripts/check.sh $(CHECKS)

FUZZ_SECONDS ?= 60
fuzz: setup
	JOBS=$(JOBS) FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh $(FUZZERS)

# Figures of the images, one `name: value unit` a line: flash and RAM by kind, the proven
# worst-case stack and what the clocks use on the virtual board (bench/README.md).
bench: firmware $(BUILD)/host/CMakeCache.txt
	cmake --build --preset host --target bench -j $(JOBS)
	$(BUILD)/host/bench/bench

# IMAGE on the virtual board, halted at its reset vector, with gdb-multiarch attached
# (docs/debugging.md).
IMAGE ?= Tessaly
debug: firmware vboard
	@bash scripts/debug.sh $(IMAGE)

clean:
	rm -rf $(BUILD)

# Program a board through an ST-Link with OpenOCD; DRY_RUN=1 prints the command instead.
OPENOCD ?= openocd
flash_command = $(OPENOCD) -f interface/stlink.cfg -f target/stm32f1x.cfg -c "program $(1) verify reset exit"
flash_image = $(if $(filter 1 yes true,$(DRY_RUN)),@echo '$(call flash_command,$(1))',$(call flash_command,$(1)))
flash_prerequisite = $(if $(filter 1 yes true,$(DRY_RUN)),,firmware)

flash-tessaly: $(flash_prerequisite)
	$(call flash_image,$(BUILD)/firmware/Tessaly.elf)

flash-brinmor: $(flash_prerequisite)
	$(call flash_image,$(BUILD)/firmware/Brinmor.elf)

# The glyph loader copies the glyph image into the board's SPI flash and says "done" on the
# console (115200 8N1 on PA9); flash the clock after that (docs/glyph-loader.md).
flash-glyphs: $(flash_prerequisite)
	$(call flash_image,$(BUILD)/firmware/GlyphLoader.elf)
