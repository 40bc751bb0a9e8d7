# make run   build the firmware and boot it on an emulated STM32F4 board
# make test  host unit tests, then the firmware's tests on the emulated board
#
# make bench the same program on picolibc and on newlib-nano, side by side
#
# Each installs the Debian packages it needs first, when they are missing.

FIRMWARE_PACKAGES := cmake make gcc-arm-none-eabi binutils-arm-none-eabi \
                     picolibc-arm-none-eabi libstdc++-arm-none-eabi-picolibc
EMULATOR_PACKAGES := qemu-system-arm gdb-multiarch
HOST_PACKAGES     := cmake make g++ libgtest-dev
BENCH_PACKAGES    := libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
FLASH_PACKAGES    := openocd
MONITOR_PACKAGES  := picocom
LINT_PACKAGES     := clang-format clang-tidy cppcheck git

MAKEFLAGS += --no-print-directory

IMAGE := build/firmware/firmware.elf
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all run test bench flash monitor debug lint firmware host clean \
        deps-firmware deps-emulator deps-host deps-python deps-bench deps-flash deps-monitor \
        deps-lint

all: firmware

run: deps-firmware deps-emulator firmware
	tools/run-emulator $(IMAGE)

test: deps-host deps-firmware deps-emulator deps-flash deps-lint host firmware
	tools/lint
	ctest --preset host
	ctest --preset firmware

bench: deps-firmware deps-emulator deps-bench firmware
	cmake --preset firmware-newlib >/dev/null
	cmake --build --preset firmware-newlib -j $(JOBS) >/dev/null
	tools/bench --picolibc $(IMAGE) --newlib-nano build/firmware-newlib/firmware.elf \
	    --json build/bench.json

flash: deps-firmware deps-flash firmware
	@tools/flash $(IMAGE)

monitor: deps-monitor
	@tools/monitor

debug: deps-firmware deps-emulator firmware
	tools/debug-emulator $(IMAGE)

lint: deps-lint host firmware
	tools/lint

firmware: deps-firmware
	cmake --preset firmware >/dev/null
	cmake --build --preset firmware -j $(JOBS)
	@arm-none-eabi-size $(IMAGE)

host: deps-host
	cmake --preset host >/dev/null
	cmake --build --preset host -j $(JOBS)

deps-firmware: deps-python
	@tools/install-deps $(FIRMWARE_PACKAGES)

deps-emulator: deps-python
	@tools/install-deps $(EMULATOR_PACKAGES)

# Any python3 on the PATH will do; Debian's only when there is none.
deps-python:
	@command -v python3 >/dev/null || tools/install-deps python3

deps-host:
	@tools/install-deps $(HOST_PACKAGES)

deps-bench:
	@tools/install-deps $(BENCH_PACKAGES)

deps-flash:
	@tools/install-deps $(FLASH_PACKAGES)

deps-monitor:
	@tools/install-deps $(MONITOR_PACKAGES)

deps-lint: deps-python
	@tools/install-deps $(LINT_PACKAGES)

clean:
	rm -rf build
