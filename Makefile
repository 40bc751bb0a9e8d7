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
# An int8 image's scheme is calibrated while it is built
# (tools/calibrate-program), under Debian's Python with its ELF reader and
# numpy.
SCHEME_PACKAGES   := python3 python3-pyelftools python3-numpy
HOST_PACKAGES     := g++ libgtest-dev
# newlib-nano, for the comparison images that make test and make bench build.
NEWLIB_PACKAGES   := libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
BENCH_PACKAGES    := $(NEWLIB_PACKAGES) gnuplot-nox
PICTURE_PACKAGES  := graphviz
FLASH_PACKAGES    := openocd
DFU_PACKAGES      := dfu-util
LINT_PACKAGES     := clang-format clang-tidy cppcheck shellcheck pyflakes3 $(PYTHON_PACKAGES)
TRAIN_PACKAGES    := python3-sklearn python3-onnx python3-numpy $(PYTHON_PACKAGES)
MONITOR_PACKAGES  := picocom
# Every package any goal installs, for make deps.
ALL_PACKAGES       = $(sort $(foreach v,$(filter %_PACKAGES,$(.VARIABLES)),$(if \
                     $(filter ALL_PACKAGES,$(v)),,$($(v)))))

MAKEFLAGS += --no-print-directory

# The settings of one run come from make's command line alone: a variable of
# the same name in the environment (DATA is a common one) is no setting,
# even under make -e. Undefined, it is kept from the recipes too, and from
# the tools they run, which read these from the environment; make passes
# the command line's on to the makes it starts.
RUN_SETTINGS := MODEL DATA CALIBRATION HIDDEN SEED SET ACTIVATION
$(foreach v,$(RUN_SETTINGS),$(if $(filter-out command line undefined,$(origin $(v))),$(eval \
    override undefine $(v))))

# The arithmetic of the image that run, debug, picture, flash and flash-dfu
# take: double (as shipped, and when PRECISION is left out or empty), float
# or int8. Every precision is a file of the one firmware build and of the one
# debug build; the build's manifest says which (tools/image-of). The list is
# the build's own, read from cmake/precision.cmake beside this Makefile
# (make -f takes it from anywhere): the words after "set(program_precisions"
# up to the ")" that ends them.
open_paren  := (
close_paren := )
# words_after WORD,WORDS: the words of WORDS after the first WORD.
words_after = $(if $(filter $(1),$(firstword $(2))),$(wordlist 2,$(words $(2)),$(2)),$(if \
    $(2),$(call words_after,$(1),$(wordlist 2,$(words $(2)),$(2)))))
# until_close WORDS: the words of WORDS up to the first that ends in ")",
# that one without it.
until_close = $(if $(1),$(if $(filter %$(close_paren),$(firstword $(1))),$(patsubst \
    %$(close_paren),%,$(firstword $(1))),$(firstword $(1)) $(call until_close,$(wordlist \
    2,$(words $(1)),$(1)))))
# This Makefile's folder, its path's words rejoined ("" when make found it
# here).
makefile_folder := $(patsubst %Makefile,%,$(strip $(MAKEFILE_LIST)))
PRECISIONS  := $(strip $(call until_close,$(call words_after,set$(open_paren)program_precisions,$(file \
    <$(makefile_folder)cmake/precision.cmake))))
# A setting is read by its value, unexpanded: a $(...) in it is text.
precision   := $(or $(strip $(value PRECISION)),double)
FIRMWARE_DIR       := build/firmware
FIRMWARE_DEBUG_DIR := build/firmware-debug

# IMAGE=PATH (DEBUG_IMAGE=PATH for debug) hands that file to the command's
# tool instead, and builds nothing.
IMAGE       :=
DEBUG_IMAGE :=
# What building the image of PRECISION takes beyond the toolchain.
image_packages = $(if $(filter int8,$(precision)),$(SCHEME_PACKAGES))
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
# quoted TEXT: TEXT as one shell word that is never code (the path of this
# Makefile as make -f was given it, for one).
quoted = '$(subst ','\'',$(1))'
# shown TEXT: TEXT on one line, for a message.
shown = $(subst $(newline), ,$(1))
digits := 0 1 2 3 4 5 6 7 8 9
safe_characters := a b c d e f g h i j k l m n o p q r s t u v w x y z \
                   A B C D E F G H I J K L M N O P Q R S T U V W X Y Z $(digits) / . _ - +
# without TEXT,CHARACTERS: what is left of TEXT once the CHARACTERS are taken out.
without = $(if $(2),$(call without,$(subst $(firstword $(2)),,$(1)),$(wordlist 2,$(words $(2)),$(2))),$(1))
# The most jobs a build or a test run takes, far beyond any machine's cores.
MOST_JOBS := 4096
# spelled DIGITS: the digits as words, one a digit.
spelled = $(strip $(call spell,$(1),$(digits)))
spell = $(if $(2),$(call spell,$(subst $(firstword $(2)),$(firstword $(2)) ,$(1)),$(wordlist \
    2,$(words $(2)),$(2))),$(1))
# unpadded WORDS: digit words without their leading zeros.
unpadded = $(if $(filter 0,$(firstword $(1))),$(call unpadded,$(wordlist 2,$(words $(1)),$(1))),$(1))
# joined WORDS: the words as one.
joined = $(subst $(space),,$(1))
# above_most_jobs DIGITS: non-empty when the number is above MOST_JOBS: it
# has more digits once its leading zeros are gone, or as many and sorts
# after it (of two numbers of as many digits, sort puts the smaller first).
most_jobs_digits := $(call spelled,$(MOST_JOBS))
above_most_jobs = $(call above_most,$(call unpadded,$(call spelled,$(1))))
above_most = $(if $(word $(words x $(most_jobs_digits)),$(1)),1,$(if $(word $(words \
    $(most_jobs_digits)),$(1)),$(filter-out $(call joined,$(1)),$(firstword $(sort $(call \
    joined,$(1)) $(MOST_JOBS))))))
# What the recipes paste as commands, paths and package names; a value given
# on the command line (or, with make -e, the environment) is words of safe
# characters.
PASTED := PYTHON INSTALL CTEST IMAGE DEBUG_IMAGE FIRMWARE_DIR FIRMWARE_DEBUG_DIR \
          $(filter %_PACKAGES,$(.VARIABLES))
ifneq ($(filter-out help clean monitor format,$(or $(MAKECMDGOALS),all)),)
ifeq ($(PRECISIONS),)
$(error $(makefile_folder)cmake/precision.cmake lists no precisions in a \
    set(program_precisions ...): a checkout holds it beside the Makefile)
endif
ifneq ($(words $(precision)) $(filter $(precision),$(PRECISIONS)),1 $(precision))
$(error PRECISION is one of $(PRECISIONS), not '$(call shown,$(value PRECISION))')
endif
ifneq ($(or $(filter-out 1,$(words $(value JOBS))),$(call without,$(value JOBS),$(digits)),$(if $(subst 0,,$(value JOBS)),,0)),)
$(error JOBS is a positive integer, not '$(call shown,$(value JOBS))')
endif
ifneq ($(call above_most_jobs,$(value JOBS)),)
$(error JOBS is at most $(MOST_JOBS), not '$(value JOBS)')
endif
ifneq ($(and $(value CALIBRATION),$(if $(value MODEL),,1)),)
$(error CALIBRATION=file.csv calibrates MODEL's network in int8: give it with MODEL=file.onnx \
    and DATA=file.csv, or leave it out)
endif
$(foreach v,$(PASTED),$(if $(filter-out file,$(origin $(v))),$(if \
    $(call without,$(subst $(space),,$(value $(v))),$(safe_characters)),$(error \
    $(v) is words of letters, digits and / . _ - +, not '$(call shown,$(value $(v)))'))))
endif

# The trained network's settings, for the goals that take them. DATA is a
# file the tool reads; it reaches the tool through the environment, never
# pasted, and holds no whitespace, ; $ # or quote (an empty DATA is none).
# HIDDEN and SEED are pasted as the counts they are checked to be.
hash := \#
# unsafe_path TEXT: non-empty when TEXT holds whitespace or one of ; $ # ' ".
unsafe_path = $(or $(filter-out 1,$(words $(1))),$(subst $(strip $(1)),,$(1)),$(findstring ;,$(1)),$(findstring \
    $$,$(1)),$(findstring $(hash),$(1)),$(findstring ',$(1)),$(findstring ",$(1)))
# count_error NAME,LEAST: NAME's value is a whole number of at least LEAST (0 or 1).
count_error = $(if $(or $(filter-out 1,$(words $(value $(1)))),$(call without,$(value \
    $(1)),$(digits)),$(if $(filter 1,$(2)),$(if $(subst 0,,$(value $(1))),,0))),$(error \
    $(1) is $(if $(filter 1,$(2)),a positive,a non-negative) integer, not '$(call shown,$(value $(1)))'))
# HIDDEN is 1 to 8 widths, each a positive integer, comma-separated; SET
# and ACTIVATION one of their names, pasted as the names they are checked
# to be. SET and DATA (non-empty) do not go together.
comma := ,
SETS        := breast-cancer digits iris wine
ACTIVATIONS := logistic relu tanh
# widths_of TEXT: TEXT's comma-separated fields as words; rejoined WORDS:
# the words joined by commas.
widths_of = $(subst $(comma),$(space),$(1))
rejoined = $(subst $(space),$(comma),$(strip $(1)))
# hidden_error: stops make unless HIDDEN is 1 to 8 positive integers joined
# by commas (no empty field: its words joined again give it back).
hidden_widths = $(call widths_of,$(value HIDDEN))
hidden_error = $(if $(or $(filter-out 1,$(words $(value HIDDEN))),$(filter-out \
    1 2 3 4 5 6 7 8,$(words $(hidden_widths))),$(filter-out $(value HIDDEN),$(call \
    rejoined,$(hidden_widths))),$(strip $(foreach w,$(hidden_widths),$(call \
    without,$(w),$(digits))$(if $(subst 0,,$(w)),,0)))),$(error HIDDEN is 1 to 8 positive \
    integers separated by commas$(comma) not '$(call shown,$(value HIDDEN))'))
# name_error NAME,NAMES: NAME's value is one of NAMES.
name_error = $(if $(filter-out 1,$(words $(value $(1))))$(if $(filter $(value $(1)),$(2)),,1),$(error \
    $(1) is one of $(2), not '$(call shown,$(value $(1)))'))
ifneq ($(filter train,$(MAKECMDGOALS)),)
$(if $(value DATA),$(if $(call unsafe_path,$(value DATA)),$(error \
    DATA is a path without whitespace, ;, $$, $(hash) or quotes, not '$(call shown,$(value DATA))')))
$(if $(filter undefined,$(origin HIDDEN)),,$(hidden_error))
$(if $(filter undefined,$(origin SEED)),,$(call count_error,SEED,0))
$(if $(filter undefined,$(origin SET)),,$(call name_error,SET,$(SETS)))
$(if $(filter undefined,$(origin ACTIVATION)),,$(call name_error,ACTIVATION,$(ACTIVATIONS)))
$(if $(and $(value SET),$(value DATA)),$(error SET=$(value SET) names a set scikit-learn ships \
    and DATA=file.csv your own examples: give one or the other))
endif

# A user's trained network, for run, picture, debug and flash: MODEL and
# DATA (and CALIBRATION, int8's) are files that tools/prepare-model reads
# from the environment, never pasted; each a path without whitespace, ; $ #
# or quote. MODEL needs DATA.
MODEL_GOALS := run picture debug flash bench
ifneq ($(filter $(MODEL_GOALS),$(MAKECMDGOALS)),)
$(foreach v,MODEL DATA CALIBRATION,$(if $(value $(v)),$(if $(call unsafe_path,$(value $(v))),$(error \
    $(v) is a path without whitespace, ;, $$, $(hash) or quotes, not '$(call shown,$(value $(v)))'))))
ifneq ($(if $(value MODEL),1)$(if $(value DATA),1),$(if $(or $(value MODEL),$(value DATA)),11))
$(error MODEL=file.onnx and DATA=file.csv go together: give both or neither)
endif
endif
model = $(value MODEL)

# Every configure and build of one build folder holds that folder's lock, so
# two of them (make -j run test) take turns instead of running at once.
locked = mkdir -p build && flock build/.lock-$(1)

# configure PRESET,FOLDER[,FILE]: configures FOLDER with the preset, unless
# it is configured already and holds FILE (a firmware build's manifest): a
# configured build regenerates itself when CMake's files change. The
# presets choose Ninja. A configure that leaves no build.ninja (a full disk
# can) stops make with one line, not with Ninja's complaint at the next step.
# A firmware build configured before newlib-nano was installed is
# configured again once its specs are there.
newlib_arrived = grep -q "^FIRMWARE_NEWLIB_NANO_SPECS:FILEPATH=.*NOTFOUND" $(1)/CMakeCache.txt && \
    [ -f "$$(arm-none-eabi-g++ -print-file-name=nano.specs)" ]
define configure
	@$(call locked,$(notdir $(2))) sh -c '[ -f $(2)/build.ninja ] && [ -f $(2)/CMakeCache.txt ] $(if $(3),&& [ -f $(2)/$(3) ] )&& ! { $(call newlib_arrived,$(2)); } || \
	    { cmake --preset $(1) -B $(2) >/dev/null && [ -f $(2)/build.ninja ]; } || \
	    { echo "make: configuring $(2) left no build.ninja (is the disk full?)" >&2; exit 1; }'
endef

# build PRESET [ARGUMENTS...]: cmake --build of the preset's folder, under its
# lock; build_folder FOLDER[,TARGETS]: the TARGETS (words, or shell words
# such as "$$target"; the folder's default ones when none) of a folder of its
# own, under its lock, and nothing said when Ninja's dry run finds nothing to
# do, so that a warm make run prints the board's bytes alone.
build = $(call locked,$(1)) cmake --build --preset $(1) -j $(JOBS)
build_folder = $(call locked,$(notdir $(1))) sh -c 'ninja -C $(1) -n -- "$$@" 2>/dev/null | \
    grep -qx "ninja: no work to do\." || exec cmake --build $(1) -j $(JOBS) $${1:+--target} "$$@"' \
    sh $(2)

# shipped FOLDER,FIELD: shell commands that build the shipped program in
# PRECISION, that image alone, in FOLDER's build, and set image to its FIELD
# (elf, bin), each as the build's manifest lists it.
shipped = target=$$($(PYTHON) tools/image-of --build $(1) --field target shipped $(precision)) && \
    image=$$($(PYTHON) tools/image-of --build $(1) --field $(2) shipped $(precision)) && \
    $(call build_folder,$(1),"$$target")
# trained FOLDER,FIELD: shell commands that take MODEL and DATA into
# FOLDER's build (tools/prepare-model, which refuses a graph or data it
# cannot take in PRECISION before anything is configured or built), configure the build
# so that it lists the model, build the model's image in PRECISION and set
# image to its FIELD.
preset_of = $(if $(filter $(FIRMWARE_DEBUG_DIR),$(1)),firmware-debug,firmware)
trained = program=$$($(PYTHON) tools/prepare-model --build $(1) --precision $(precision)) && \
    $(call locked,$(notdir $(1))) cmake --preset $(preset_of) -B $(1) >/dev/null && \
    target=$$($(PYTHON) tools/image-of --build $(1) --field target "$$program" $(precision)) && \
    image=$$($(PYTHON) tools/image-of --build $(1) --field $(2) "$$program" $(precision)) && \
    $(call build_folder,$(1),"$$target")
# hand TOOL,FOLDER,FIELD,GIVEN: TOOL run on GIVEN when a path was given, on
# MODEL's image when a model was, else on the shipped program's image in
# PRECISION, built first.
hand = $(if $(4),$(1) $(4),$(if $(model),$(call trained,$(2),$(3)),$(call shipped,$(2),$(3))) && $(1) "$$image")
# sizes FOLDER: the size of each image of the folder's default build.
sizes = $(PYTHON) tools/image-of --build $(1) --group default | xargs -d '\n' arm-none-eabi-size

.PHONY: help all run test train bench picture flash flash-dfu monitor debug lint format firmware \
        firmware-debug host host-asan test-images deps clean

all: firmware

help: ## list the commands
	@awk -F ':.*## ' '/^[a-z-]+:.*## / { printf "  make %-15s %s\n", $$1, $$2 }' \
	    $(call quoted,$(strip $(MAKEFILE_LIST)))

run: ## build the image and boot it on an emulated board; show USART2's bytes (PRECISION=float, int8; MODEL= DATA=)
	@$(INSTALL) $(BUILD_PACKAGES) $(FIRMWARE_PACKAGES) $(image_packages) $(EMULATOR_PACKAGES) $(if $(model),$(TRAIN_PACKAGES))
	$(if $(IMAGE)$(model),,$(call configure,firmware,$(FIRMWARE_DIR),manifest.json))
	@$(call hand,$(PYTHON) tools/run-emulator,$(FIRMWARE_DIR),elf,$(IMAGE))

test: ## lint, host tests (also under ASan/UBSan), then the image's tests on the emulated board
	@$(INSTALL) $(BUILD_PACKAGES) $(FIRMWARE_PACKAGES) $(NEWLIB_PACKAGES) $(EMULATOR_PACKAGES) \
	    $(HOST_PACKAGES) $(FLASH_PACKAGES) $(DFU_PACKAGES) $(LINT_PACKAGES) $(TRAIN_PACKAGES) \
	    $(PICTURE_PACKAGES) $(BENCH_PACKAGES)
	@# The builds, then the suites with lint beside them, and their one status:
	@# a line a suite when they pass, all they printed (build/test.log) if not.
	@PYTHON=$(PYTHON) tools/run-suites $(JOBS) -- \
	    $(MAKE) host host-asan firmware firmware-debug test-images

train: ## train a network (SET=breast-cancer|digits|iris|wine or DATA=file.csv, HIDDEN=64 or 32,16, ACTIVATION=logistic|relu|tanh, SEED=0): build/model.onnx, model-test.csv, model-train.csv
	@$(INSTALL) $(TRAIN_PACKAGES)
	@mkdir -p build
	@$(PYTHON) tools/train-network $(if $(SET),--set $(SET)) $${DATA:+"--data=$$DATA"} \
	    $(if $(HIDDEN),--hidden $(HIDDEN)) $(if $(ACTIVATION),--activation $(ACTIVATION)) \
	    $(if $(SEED),--seed $(SEED)) --model build/model.onnx --test-data build/model-test.csv \
	    --train-data build/model-train.csv

# bench_trained FOLDER: program set to the trained program the bench takes,
# MODEL's (prepared as make run prepares it, in the precisions that take it:
# one line names any left out) or make train's default, its images in every
# precision the build makes it in built.
bench_trained = $(if $(model),program=$$($(PYTHON) tools/prepare-model --build $(1) --some-precisions) && \
    $(call locked,$(notdir $(1))) cmake --preset firmware -B $(1) >/dev/null,program=trained_default) && \
    targets=$$($(PYTHON) tools/image-of --build $(1) --field target "$$program") && \
    $(call build_folder,$(1),$$targets)
# bench_digits FOLDER: trained set to --trained options of the bench's
# 64-64-1 (bench_images builds it), of make train's digits networks,
# which FOLDER's bench_images trained, and of the tests' raw-input wine
# network, which its configuration copied there (bench/CMakeLists.txt):
# each taken into the build as make bench MODEL= takes a model, in the
# precisions that take it (the bench prints why the others refuse it), its
# images built.
bench_networks := digits_64 digits_128_64 digits_64_64 wine_raw
bench_digits = trained="--trained trained_64_64_1" && for network in $(bench_networks); do \
    folder=$(1)/bench_trained && \
    name=$$(MODEL=$$folder/$$network.onnx DATA=$$folder/$$network-test.csv \
        CALIBRATION=$$folder/$$network-train.csv \
        $(PYTHON) tools/prepare-model --build $(1) --some-precisions 2>/dev/null) && \
    trained="$$trained --trained $$name:$$network" || exit 1; done && \
    $(call locked,$(notdir $(1))) cmake --preset firmware -B $(1) >/dev/null && \
    for option in $$trained; do case $$option in --trained|trained_64_64_1) ;; *) \
        targets=$$($(PYTHON) tools/image-of --build $(1) --field target "$${option%%:*}") && \
        $(call build_folder,$(1),$$targets) || exit 1;; esac; done

# make bench holds the README's figures to bench/figures.json;
# tools/bench --figures bench/figures.json --accept-figures build/bench.json
# takes the fresh ones. With MODEL it builds and measures that model's
# images alone (tools/bench --trained-only): no shipped image, no sweep, no
# fit, no figures, and its figures go to build/bench-model.json, with the
# goal's time from the recipe's start (make expands it before its first line).
bench: ## cost as the network grows, the largest that fits, profile, stack bound, model card; picolibc vs newlib-nano; a trained network (MODEL= DATA= alone, else make train's)
	@$(INSTALL) $(BUILD_PACKAGES) $(FIRMWARE_PACKAGES) $(EMULATOR_PACKAGES) $(BENCH_PACKAGES) $(TRAIN_PACKAGES)
	$(if $(model),,$(call configure,firmware,$(FIRMWARE_DIR),manifest.json))
	$(if $(model),,@$(call build_folder,$(FIRMWARE_DIR),all bench_images) >/dev/null)
	@# A model no precision can take is refused before anything is built.
	@$(call bench_trained,$(FIRMWARE_DIR)) >/dev/null && \
	$(if $(model),trained="" &&,$(call bench_digits,$(FIRMWARE_DIR)) >/dev/null &&) \
	$(PYTHON) tools/bench --manifest $(FIRMWARE_DIR)/manifest.json --jobs $(JOBS) --trained "$$program" $$trained \
	    $(if $(model),--trained-only --started-at $(shell date +%s.%N) \
	    --json build/bench-model.json,--fit --json build/bench.json \
	    --plot build/bench-scaling.png --figures bench/figures.json)

picture: ## draw the network as the emulated board holds it after the pass: build/network.svg, .png (PRECISION=float, int8; MODEL= DATA=)
	@$(INSTALL) $(BUILD_PACKAGES) $(FIRMWARE_PACKAGES) $(image_packages) $(EMULATOR_PACKAGES) $(PICTURE_PACKAGES) $(if $(model),$(TRAIN_PACKAGES))
	$(if $(IMAGE)$(model),,$(call configure,firmware,$(FIRMWARE_DIR),manifest.json))
	@$(call hand,$(PYTHON) tools/draw-network --output build/network,$(FIRMWARE_DIR),elf,$(IMAGE))

flash: ## program, verify and reset a board through an ST-LINK (OpenOCD) (PRECISION=float, int8; MODEL= DATA=)
	@$(INSTALL) $(BUILD_PACKAGES) $(FIRMWARE_PACKAGES) $(image_packages) $(FLASH_PACKAGES) $(if $(model),$(TRAIN_PACKAGES))
	$(if $(IMAGE)$(model),,$(call configure,firmware,$(FIRMWARE_DIR),manifest.json))
	@$(call hand,tools/flash,$(FIRMWARE_DIR),elf,$(IMAGE))

flash-dfu: ## program a board in its ROM bootloader's USB DFU mode (dfu-util) (PRECISION=float, int8)
	@$(INSTALL) $(BUILD_PACKAGES) $(FIRMWARE_PACKAGES) $(image_packages) $(DFU_PACKAGES)
	$(call configure,firmware,$(FIRMWARE_DIR),manifest.json)
	@$(call hand,tools/flash-dfu,$(FIRMWARE_DIR),bin,)

monitor: ## the board's serial port at 9600 baud 8N1 (SERIAL=/dev/ttyACM0)
	@tools/monitor

debug: ## boot the debug image held at reset and debug it with gdb (PRECISION=float, int8; MODEL= DATA=)
	@$(INSTALL) $(BUILD_PACKAGES) $(FIRMWARE_PACKAGES) $(image_packages) $(EMULATOR_PACKAGES) $(if $(model),$(TRAIN_PACKAGES))
	$(if $(DEBUG_IMAGE)$(model),,$(call configure,firmware-debug,$(FIRMWARE_DEBUG_DIR),manifest.json))
	@$(call hand,$(PYTHON) tools/debug-emulator,$(FIRMWARE_DEBUG_DIR),elf,$(DEBUG_IMAGE))

lint: ## clang-format, clang-tidy, cppcheck, shellcheck and pyflakes; any finding fails
	@$(INSTALL) $(BUILD_PACKAGES) $(FIRMWARE_PACKAGES) $(HOST_PACKAGES) $(LINT_PACKAGES) \
	    $(TRAIN_PACKAGES)
	$(call configure,host,build/host)
	$(call configure,firmware,$(FIRMWARE_DIR),manifest.json)
	@# The generated headers that the firmware's compile database includes
	@# (the tests' trained networks', from their models, and the shipped
	@# program's int8 scheme).
	@$(call build_folder,$(FIRMWARE_DIR),generated_headers)
	@$(PYTHON) tools/lint

format: ## rewrite our C++ in the project's layout (clang-format)
	@$(INSTALL) clang-format python3
	@tools/lint --format

firmware: ## build the release images (-Os), the shipped program in every precision, into build/firmware/
	@$(INSTALL) $(BUILD_PACKAGES) $(FIRMWARE_PACKAGES) $(SCHEME_PACKAGES)
	$(call configure,firmware,$(FIRMWARE_DIR),manifest.json)
	@$(call build_folder,$(FIRMWARE_DIR))
	@$(call sizes,$(FIRMWARE_DIR))

firmware-debug: ## build the debug images (-Og -g3), the shipped program in every precision, into build/firmware-debug/
	@$(INSTALL) $(BUILD_PACKAGES) $(FIRMWARE_PACKAGES) $(SCHEME_PACKAGES)
	$(call configure,firmware-debug,$(FIRMWARE_DEBUG_DIR),manifest.json)
	@$(call build_folder,$(FIRMWARE_DEBUG_DIR))
	@$(call sizes,$(FIRMWARE_DEBUG_DIR))

test-images: # the tests' images, in the firmware build
	@$(INSTALL) $(BUILD_PACKAGES) $(FIRMWARE_PACKAGES) $(SCHEME_PACKAGES) $(NEWLIB_PACKAGES)
	$(call configure,firmware,$(FIRMWARE_DIR),manifest.json)
	@$(call build_folder,$(FIRMWARE_DIR),test_images)

host: ## build the host unit tests
	@$(INSTALL) $(BUILD_PACKAGES) $(HOST_PACKAGES)
	$(call configure,host,build/host)
	@$(call build,host)

host-asan: ## build the host unit tests under AddressSanitizer and UBSan
	@$(INSTALL) $(BUILD_PACKAGES) $(HOST_PACKAGES)
	$(call configure,host-asan,build/host-asan)
	@$(call build,host-asan)

deps: ## install every Debian package any command uses, for a machine that will work offline
	@$(INSTALL) $(ALL_PACKAGES)

clean: ## remove every build folder
	rm -rf build
