# The project's commands; `make help` lists them. Each installs the Debian
# packages it needs first, when they are missing (as root, or through sudo).

BUILD_PACKAGES    := cmake make ninja-build python3
FIRMWARE_PACKAGES := gcc-arm-none-eabi binutils-arm-none-eabi picolibc-arm-none-eabi \
                     libstdc++-arm-none-eabi-picolibc
# Tools and tests run under Debian's Python with Debian's modules, whatever
# else is on the PATH; the presets give CMake the same interpreter.
PYTHON            := /usr/bin/python3
PYTHON_PACKAGES   := python3 python3-pyelftools python3-pexpect
EMULATOR_PACKAGES := qemu-system-arm gdb-multiarch $(PYTHON_PACKAGES)
HOST_PACKAGES     := g++ libgtest-dev
BENCH_PACKAGES    := libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib gnuplot-nox
PICTURE_PACKAGES  := graphviz
FLASH_PACKAGES    := openocd
DFU_PACKAGES      := dfu-util
LINT_PACKAGES     := clang-format clang-tidy cppcheck shellcheck pyflakes3 $(PYTHON_PACKAGES)

MAKEFLAGS += --no-print-directory

# The arithmetic of the image that run, debug, picture, flash and the
# firmware builds make: double (as shipped), float or int8. Each has its own
# build folders; double keeps build/firmware/ and build/firmware-debug/.
PRECISION   ?= double
PRECISIONS  := double float int8
# A setting is read by its value, unexpanded: a $(...) in it is text.
SUFFIX      := $(if $(filter double,$(value PRECISION)),,-$(value PRECISION))
FIRMWARE_DIR       := build/firmware$(SUFFIX)
FIRMWARE_DEBUG_DIR := build/firmware-debug$(SUFFIX)

IMAGE       := $(FIRMWARE_DIR)/firmware.elf
DEBUG_IMAGE := $(FIRMWARE_DEBUG_DIR)/firmware.elf
ifeq ($(origin JOBS),undefined)
JOBS        := $(shell nproc 2>/dev/null || echo 2)
endif
INSTALL     := tools/install-deps

# Settings are checked before a recipe pastes them into a shell command, by
# their values unexpanded. The goals that use none of them leave them be, so
# a stray PRECISION in the environment does not stop make help.
space  := $(empty) $(empty)
define newline


endef
# shown TEXT: TEXT on one line, for a message.
shown = $(subst $(newline), ,$(1))
digits := 0 1 2 3 4 5 6 7 8 9
safe_characters := a b c d e f g h i j k l m n o p q r s t u v w x y z \
                   A B C D E F G H I J K L M N O P Q R S T U V W X Y Z $(digits) / . _ - +
# without TEXT,CHARACTERS: what is left of TEXT once the CHARACTERS are taken out.
without = $(if $(2),$(call without,$(subst $(firstword $(2)),,$(1)),$(wordlist 2,$(words $(2)),$(2))),$(1))
# What the recipes paste as commands, paths and package names; a value given
# on the command line (or, with make -e, the environment) is words of safe
# characters.
PASTED := PYTHON INSTALL CTEST IMAGE DEBUG_IMAGE FIRMWARE_DIR FIRMWARE_DEBUG_DIR \
          $(filter %_PACKAGES,$(.VARIABLES))
ifneq ($(filter-out help clean monitor format,$(or $(MAKECMDGOALS),all)),)
ifneq ($(words $(value PRECISION)) $(filter $(value PRECISION),$(PRECISIONS)),1 $(value PRECISION))
$(error PRECISION is one of $(PRECISIONS), not '$(call shown,$(value PRECISION))')
endif
ifneq ($(or $(filter-out 1,$(words $(value JOBS))),$(call without,$(value JOBS),$(digits)),$(if $(subst 0,,$(value JOBS)),,0)),)
$(error JOBS is a positive integer, not '$(call shown,$(value JOBS))')
endif
$(foreach v,$(PASTED),$(if $(filter-out file,$(origin $(v))),$(if \
    $(call without,$(subst $(space),,$(value $(v))),$(safe_characters)),$(error \
    $(v) is words of letters, digits and / . _ - +, not '$(call shown,$(value $(v)))'))))
endif

# Every configure and build of one build folder holds that folder's lock, so
# two of them (make -j run test) take turns instead of running at once.
locked = mkdir -p build && flock build/.lock-$(1)

# configure PRESET[,FOLDER,PRECISION]: a new build folder uses Ninja when it
# is installed; an existing one keeps the generator it was made with. FOLDER
# (default build/PRESET) and PRECISION set the folder and FIRMWARE_PRECISION.
# A configure that leaves no build.ninja or Makefile (a full disk can) stops
# make with one line, not with the generator's complaint at the next step.
define configure
	@$(call locked,$(notdir $(or $(2),build/$(1)))) sh -c 'if [ ! -f $(or $(2),build/$(1))/CMakeCache.txt ] && command -v ninja >/dev/null; then \
	    CMAKE_GENERATOR=Ninja cmake --preset $(1) $(if $(2),-B $(2)) \
	        $(if $(3),-DFIRMWARE_PRECISION=$(3)) >/dev/null; \
	else \
	    cmake --preset $(1) $(if $(2),-B $(2)) $(if $(3),-DFIRMWARE_PRECISION=$(3)) >/dev/null; \
	fi && { [ -f $(or $(2),build/$(1))/build.ninja ] || [ -f $(or $(2),build/$(1))/Makefile ] || \
	    { echo "make: configuring $(or $(2),build/$(1)) left no build.ninja or Makefile (is the disk full?)" >&2; exit 1; }; }'
endef

# build PRESET [ARGUMENTS...]: cmake --build of the preset's folder, under its
# lock; build_folder FOLDER: the same for a folder of its own.
build = $(call locked,$(1)) cmake --build --preset $(1) -j $(JOBS)
build_folder = $(call locked,$(notdir $(1))) cmake --build $(1) -j $(JOBS)

.PHONY: help all run test bench picture flash flash-dfu monitor debug lint format firmware \
        firmware-debug host host-asan test-images clean

all: firmware

help: ## list the commands
	@awk -F ':.*## ' '/^[a-z-]+:.*## / { printf "  make %-15s %s\n", $$1, $$2 }' $(MAKEFILE_LIST)

run: firmware ## build the image and boot it on an emulated board; show USART2's bytes (PRECISION=float, int8)
	@$(INSTALL) $(EMULATOR_PACKAGES)
	@$(PYTHON) tools/run-emulator $(IMAGE)

test: ## lint, host tests (also under ASan/UBSan), then the image's tests on the emulated board
	@$(INSTALL) $(BUILD_PACKAGES) $(FIRMWARE_PACKAGES) $(EMULATOR_PACKAGES) $(HOST_PACKAGES) \
	    $(FLASH_PACKAGES) $(DFU_PACKAGES) $(LINT_PACKAGES)
	@# The builds, then the suites with lint beside them, and their one status:
	@# a line a suite when they pass, all they printed (build/test.log) if not.
	@PYTHON=$(PYTHON) tools/run-suites $(JOBS) -- \
	    $(MAKE) host host-asan firmware test-images PRECISION=double

bench: ## cost as the network grows, profile, stack bound, model card; picolibc vs newlib-nano
	@$(MAKE) firmware PRECISION=double
	@$(INSTALL) $(EMULATOR_PACKAGES) $(BENCH_PACKAGES)
	$(call configure,firmware-newlib)
	$(call configure,firmware-bench)
	@$(call build,firmware-newlib) >/dev/null
	@$(call build,firmware-bench) >/dev/null
	@$(PYTHON) tools/bench --picolibc build/firmware/firmware.elf --newlib-nano build/firmware-newlib/firmware.elf \
	    --sweep build/firmware-bench/bench_networks.json \
	    --fit-build build/bench-fit --jobs $(JOBS) --json build/bench.json \
	    --plot build/bench-scaling.png

picture: firmware ## draw the network as the emulated board holds it after the pass: build/network.svg, .png
	@$(INSTALL) $(EMULATOR_PACKAGES) $(PICTURE_PACKAGES)
	@$(PYTHON) tools/draw-network $(IMAGE) --output build/network

flash: firmware ## program, verify and reset a board through an ST-LINK (OpenOCD)
	@$(INSTALL) $(FLASH_PACKAGES)
	@tools/flash $(IMAGE)

flash-dfu: firmware ## program a board in its ROM bootloader's USB DFU mode (dfu-util)
	@$(INSTALL) $(DFU_PACKAGES)
	@tools/flash-dfu $(FIRMWARE_DIR)/firmware.bin

monitor: ## the board's serial port at 9600 baud 8N1 (SERIAL=/dev/ttyACM0)
	@tools/monitor

debug: firmware-debug ## boot the debug image held at reset and debug it with gdb
	@$(INSTALL) $(EMULATOR_PACKAGES)
	@$(PYTHON) tools/debug-emulator $(DEBUG_IMAGE)

lint: ## clang-format, clang-tidy, cppcheck, shellcheck and pyflakes; any finding fails
	@$(INSTALL) $(BUILD_PACKAGES) $(FIRMWARE_PACKAGES) $(HOST_PACKAGES) $(LINT_PACKAGES)
	$(call configure,host)
	$(call configure,firmware)
	@$(PYTHON) tools/lint

format: ## rewrite our C++ in the project's layout (clang-format)
	@$(INSTALL) clang-format python3
	@tools/lint --format

firmware: ## build the release image (-Os) into build/firmware/ (PRECISION=float: build/firmware-float/)
	@$(INSTALL) $(BUILD_PACKAGES) $(FIRMWARE_PACKAGES)
	$(call configure,firmware,$(FIRMWARE_DIR),$(PRECISION))
	@$(call build_folder,$(FIRMWARE_DIR))
	@arm-none-eabi-size $(IMAGE)

firmware-debug: ## build the debug image (-Og -g3) into build/firmware-debug/ (PRECISION: -float, -int8)
	@$(INSTALL) $(BUILD_PACKAGES) $(FIRMWARE_PACKAGES)
	$(call configure,firmware-debug,$(FIRMWARE_DEBUG_DIR),$(PRECISION))
	@$(call build_folder,$(FIRMWARE_DEBUG_DIR))
	@arm-none-eabi-size $(DEBUG_IMAGE)

test-images: # the tests' images, every precision, beside the double firmware
	@$(MAKE) firmware PRECISION=double
	@$(call build,firmware) --target test_images

host: ## build the host unit tests
	@$(INSTALL) $(BUILD_PACKAGES) $(HOST_PACKAGES)
	$(call configure,host)
	@$(call build,host)

host-asan: ## build the host unit tests under AddressSanitizer and UBSan
	@$(INSTALL) $(BUILD_PACKAGES) $(HOST_PACKAGES)
	$(call configure,host-asan)
	@$(call build,host-asan)

clean: ## remove every build folder
	rm -rf build
