// Vector table and reset path of the STM32F411.
//
// Reset_Handler brings the chip to a known state with SystemInit, then hands
// over to picolibc's run-time entry _start, which copies .data, zeroes .bss,
// points the thread pointer at the TLS block (picolibc keeps errno and the
// rand() state there), runs the init arrays and calls main. The first entry
// of those arrays sets the FPU's flush-to-zero mode.
#include "register_access.h"
#include "stm32f411_registers.h"
#include "system_init.h"

extern "C" {

// Boundary symbols of the linker script.
extern char __stack[];

/// picolibc's run-time entry (crt0).
[[noreturn]] void _start();

[[noreturn]] void Reset_Handler();
// Not [[noreturn]]: the weak aliases below share its type, and a handler that
// replaces one of them may well return.
void Default_Handler();

// Every other exception and interrupt ends in Default_Handler unless the
// program defines a handler of the same name.
#define WEAK_DEFAULT __attribute__((weak, alias("Default_Handler")))
void NMI_Handler() WEAK_DEFAULT;
void HardFault_Handler() WEAK_DEFAULT;
void MemManage_Handler() WEAK_DEFAULT;
void BusFault_Handler() WEAK_DEFAULT;
void UsageFault_Handler() WEAK_DEFAULT;
void SVC_Handler() WEAK_DEFAULT;
void DebugMon_Handler() WEAK_DEFAULT;
void PendSV_Handler() WEAK_DEFAULT;
void SysTick_Handler() WEAK_DEFAULT;
void WWDG_IRQHandler() WEAK_DEFAULT;
void PVD_IRQHandler() WEAK_DEFAULT;
void TAMP_STAMP_IRQHandler() WEAK_DEFAULT;
void RTC_WKUP_IRQHandler() WEAK_DEFAULT;
void FLASH_IRQHandler() WEAK_DEFAULT;
void RCC_IRQHandler() WEAK_DEFAULT;
void EXTI0_IRQHandler() WEAK_DEFAULT;
void EXTI1_IRQHandler() WEAK_DEFAULT;
void EXTI2_IRQHandler() WEAK_DEFAULT;
void EXTI3_IRQHandler() WEAK_DEFAULT;
void EXTI4_IRQHandler() WEAK_DEFAULT;
void DMA1_Stream0_IRQHandler() WEAK_DEFAULT;
void DMA1_Stream1_IRQHandler() WEAK_DEFAULT;
void DMA1_Stream2_IRQHandler() WEAK_DEFAULT;
void DMA1_Stream3_IRQHandler() WEAK_DEFAULT;
void DMA1_Stream4_IRQHandler() WEAK_DEFAULT;
void DMA1_Stream5_IRQHandler() WEAK_DEFAULT;
void DMA1_Stream6_IRQHandler() WEAK_DEFAULT;
void ADC_IRQHandler() WEAK_DEFAULT;
void EXTI9_5_IRQHandler() WEAK_DEFAULT;
void TIM1_BRK_TIM9_IRQHandler() WEAK_DEFAULT;
void TIM1_UP_TIM10_IRQHandler() WEAK_DEFAULT;
void TIM1_TRG_COM_TIM11_IRQHandler() WEAK_DEFAULT;
void TIM1_CC_IRQHandler() WEAK_DEFAULT;
void TIM2_IRQHandler() WEAK_DEFAULT;
void TIM3_IRQHandler() WEAK_DEFAULT;
void TIM4_IRQHandler() WEAK_DEFAULT;
void I2C1_EV_IRQHandler() WEAK_DEFAULT;
void I2C1_ER_IRQHandler() WEAK_DEFAULT;
void I2C2_EV_IRQHandler() WEAK_DEFAULT;
void I2C2_ER_IRQHandler() WEAK_DEFAULT;
void SPI1_IRQHandler() WEAK_DEFAULT;
void SPI2_IRQHandler() WEAK_DEFAULT;
void USART1_IRQHandler() WEAK_DEFAULT;
void USART2_IRQHandler() WEAK_DEFAULT;
void EXTI15_10_IRQHandler() WEAK_DEFAULT;
void RTC_Alarm_IRQHandler() WEAK_DEFAULT;
void OTG_FS_WKUP_IRQHandler() WEAK_DEFAULT;
void DMA1_Stream7_IRQHandler() WEAK_DEFAULT;
void SDIO_IRQHandler() WEAK_DEFAULT;
void TIM5_IRQHandler() WEAK_DEFAULT;
void SPI3_IRQHandler() WEAK_DEFAULT;
void DMA2_Stream0_IRQHandler() WEAK_DEFAULT;
void DMA2_Stream1_IRQHandler() WEAK_DEFAULT;
void DMA2_Stream2_IRQHandler() WEAK_DEFAULT;
void DMA2_Stream3_IRQHandler() WEAK_DEFAULT;
void DMA2_Stream4_IRQHandler() WEAK_DEFAULT;
void OTG_FS_IRQHandler() WEAK_DEFAULT;
void DMA2_Stream5_IRQHandler() WEAK_DEFAULT;
void DMA2_Stream6_IRQHandler() WEAK_DEFAULT;
void DMA2_Stream7_IRQHandler() WEAK_DEFAULT;
void USART6_IRQHandler() WEAK_DEFAULT;
void I2C3_EV_IRQHandler() WEAK_DEFAULT;
void I2C3_ER_IRQHandler() WEAK_DEFAULT;
void FPU_IRQHandler() WEAK_DEFAULT;
void SPI4_IRQHandler() WEAK_DEFAULT;
void SPI5_IRQHandler() WEAK_DEFAULT;
#undef WEAK_DEFAULT

} // extern "C"

namespace {

using handler = void (*)();

constexpr unsigned system_exception_slots = 15; // Reset to SysTick
constexpr unsigned interrupt_slots = 86;        // IRQ 0 (WWDG) to IRQ 85 (SPI5)

/// The layout the core reads at reset and on every exception.
struct vector_table {
    const void *initial_stack_pointer;
    handler system_exceptions[system_exception_slots];
    handler interrupts[interrupt_slots];
};

static_assert(sizeof(vector_table) == (1 + system_exception_slots + interrupt_slots) * 4,
              "one 32-bit word per vector");

} // namespace

// Placed first in flash by the linker script; used keeps it through --gc-sections.
[[gnu::used, gnu::section(".isr_vector")]] constinit const vector_table vectors = {
    __stack, // 0x000 initial stack pointer
    {
        Reset_Handler,      // 0x004 Reset
        NMI_Handler,        // 0x008 NMI
        HardFault_Handler,  // 0x00C HardFault
        MemManage_Handler,  // 0x010 MemManage
        BusFault_Handler,   // 0x014 BusFault
        UsageFault_Handler, // 0x018 UsageFault
        nullptr,            // 0x01C reserved
        nullptr,            // 0x020 reserved
        nullptr,            // 0x024 reserved
        nullptr,            // 0x028 reserved
        SVC_Handler,        // 0x02C SVCall
        DebugMon_Handler,   // 0x030 DebugMonitor
        nullptr,            // 0x034 reserved
        PendSV_Handler,     // 0x038 PendSV
        SysTick_Handler,    // 0x03C SysTick
    },
    {
        WWDG_IRQHandler,               // 0x040 IRQ 0  window watchdog
        PVD_IRQHandler,                // 0x044 IRQ 1  PVD through EXTI16
        TAMP_STAMP_IRQHandler,         // 0x048 IRQ 2  tamper and time stamp, EXTI21
        RTC_WKUP_IRQHandler,           // 0x04C IRQ 3  RTC wake-up, EXTI22
        FLASH_IRQHandler,              // 0x050 IRQ 4  flash
        RCC_IRQHandler,                // 0x054 IRQ 5  RCC
        EXTI0_IRQHandler,              // 0x058 IRQ 6  EXTI line 0
        EXTI1_IRQHandler,              // 0x05C IRQ 7  EXTI line 1
        EXTI2_IRQHandler,              // 0x060 IRQ 8  EXTI line 2
        EXTI3_IRQHandler,              // 0x064 IRQ 9  EXTI line 3
        EXTI4_IRQHandler,              // 0x068 IRQ 10 EXTI line 4
        DMA1_Stream0_IRQHandler,       // 0x06C IRQ 11 DMA1 stream 0
        DMA1_Stream1_IRQHandler,       // 0x070 IRQ 12 DMA1 stream 1
        DMA1_Stream2_IRQHandler,       // 0x074 IRQ 13 DMA1 stream 2
        DMA1_Stream3_IRQHandler,       // 0x078 IRQ 14 DMA1 stream 3
        DMA1_Stream4_IRQHandler,       // 0x07C IRQ 15 DMA1 stream 4
        DMA1_Stream5_IRQHandler,       // 0x080 IRQ 16 DMA1 stream 5
        DMA1_Stream6_IRQHandler,       // 0x084 IRQ 17 DMA1 stream 6
        ADC_IRQHandler,                // 0x088 IRQ 18 ADC1
        nullptr,                       // 0x08C IRQ 19 reserved
        nullptr,                       // 0x090 IRQ 20 reserved
        nullptr,                       // 0x094 IRQ 21 reserved
        nullptr,                       // 0x098 IRQ 22 reserved
        EXTI9_5_IRQHandler,            // 0x09C IRQ 23 EXTI lines 5 to 9
        TIM1_BRK_TIM9_IRQHandler,      // 0x0A0 IRQ 24 TIM1 break, TIM9
        TIM1_UP_TIM10_IRQHandler,      // 0x0A4 IRQ 25 TIM1 update, TIM10
        TIM1_TRG_COM_TIM11_IRQHandler, // 0x0A8 IRQ 26 TIM1 trigger and commutation, TIM11
        TIM1_CC_IRQHandler,            // 0x0AC IRQ 27 TIM1 capture compare
        TIM2_IRQHandler,               // 0x0B0 IRQ 28 TIM2
        TIM3_IRQHandler,               // 0x0B4 IRQ 29 TIM3
        TIM4_IRQHandler,               // 0x0B8 IRQ 30 TIM4
        I2C1_EV_IRQHandler,            // 0x0BC IRQ 31 I2C1 event
        I2C1_ER_IRQHandler,            // 0x0C0 IRQ 32 I2C1 error
        I2C2_EV_IRQHandler,            // 0x0C4 IRQ 33 I2C2 event
        I2C2_ER_IRQHandler,            // 0x0C8 IRQ 34 I2C2 error
        SPI1_IRQHandler,               // 0x0CC IRQ 35 SPI1
        SPI2_IRQHandler,               // 0x0D0 IRQ 36 SPI2
        USART1_IRQHandler,             // 0x0D4 IRQ 37 USART1
        USART2_IRQHandler,             // 0x0D8 IRQ 38 USART2
        nullptr,                       // 0x0DC IRQ 39 reserved
        EXTI15_10_IRQHandler,          // 0x0E0 IRQ 40 EXTI lines 10 to 15
        RTC_Alarm_IRQHandler,          // 0x0E4 IRQ 41 RTC alarms, EXTI17
        OTG_FS_WKUP_IRQHandler,        // 0x0E8 IRQ 42 USB OTG FS wake-up, EXTI18
        nullptr,                       // 0x0EC IRQ 43 reserved
        nullptr,                       // 0x0F0 IRQ 44 reserved
        nullptr,                       // 0x0F4 IRQ 45 reserved
        nullptr,                       // 0x0F8 IRQ 46 reserved
        DMA1_Stream7_IRQHandler,       // 0x0FC IRQ 47 DMA1 stream 7
        nullptr,                       // 0x100 IRQ 48 reserved
        SDIO_IRQHandler,               // 0x104 IRQ 49 SDIO
        TIM5_IRQHandler,               // 0x108 IRQ 50 TIM5
        SPI3_IRQHandler,               // 0x10C IRQ 51 SPI3
        nullptr,                       // 0x110 IRQ 52 reserved
        nullptr,                       // 0x114 IRQ 53 reserved
        nullptr,                       // 0x118 IRQ 54 reserved
        nullptr,                       // 0x11C IRQ 55 reserved
        DMA2_Stream0_IRQHandler,       // 0x120 IRQ 56 DMA2 stream 0
        DMA2_Stream1_IRQHandler,       // 0x124 IRQ 57 DMA2 stream 1
        DMA2_Stream2_IRQHandler,       // 0x128 IRQ 58 DMA2 stream 2
        DMA2_Stream3_IRQHandler,       // 0x12C IRQ 59 DMA2 stream 3
        DMA2_Stream4_IRQHandler,       // 0x130 IRQ 60 DMA2 stream 4
        nullptr,                       // 0x134 IRQ 61 reserved
        nullptr,                       // 0x138 IRQ 62 reserved
        nullptr,                       // 0x13C IRQ 63 reserved
        nullptr,                       // 0x140 IRQ 64 reserved
        nullptr,                       // 0x144 IRQ 65 reserved
        nullptr,                       // 0x148 IRQ 66 reserved
        OTG_FS_IRQHandler,             // 0x14C IRQ 67 USB OTG FS
        DMA2_Stream5_IRQHandler,       // 0x150 IRQ 68 DMA2 stream 5
        DMA2_Stream6_IRQHandler,       // 0x154 IRQ 69 DMA2 stream 6
        DMA2_Stream7_IRQHandler,       // 0x158 IRQ 70 DMA2 stream 7
        USART6_IRQHandler,             // 0x15C IRQ 71 USART6
        I2C3_EV_IRQHandler,            // 0x160 IRQ 72 I2C3 event
        I2C3_ER_IRQHandler,            // 0x164 IRQ 73 I2C3 error
        nullptr,                       // 0x168 IRQ 74 reserved
        nullptr,                       // 0x16C IRQ 75 reserved
        nullptr,                       // 0x170 IRQ 76 reserved
        nullptr,                       // 0x174 IRQ 77 reserved
        nullptr,                       // 0x178 IRQ 78 reserved
        nullptr,                       // 0x17C IRQ 79 reserved
        nullptr,                       // 0x180 IRQ 80 reserved
        FPU_IRQHandler,                // 0x184 IRQ 81 FPU
        nullptr,                       // 0x188 IRQ 82 reserved
        nullptr,                       // 0x18C IRQ 83 reserved
        SPI4_IRQHandler,               // 0x190 IRQ 84 SPI4
        SPI5_IRQHandler,               // 0x194 IRQ 85 SPI5
    },
};

namespace {

/// Single-precision subnormals flush to zero: the FPU takes a subnormal
/// operand as a zero of its sign and returns a zero of its sign for a result
/// tiny before rounding; rounding stays to nearest and NaNs IEEE-754's.
/// Software double is not affected. It runs from the C library's start-up,
/// which has just cleared FPSCR, and sets FPDSCR too, the status that a
/// handler's floating-point context starts with.
void flush_to_zero()
{
    __builtin_arm_set_fpscr(stm32f411::fpscr_fz);
    mmio::write(stm32f411::fpu_fpdscr, stm32f411::fpscr_fz);
}

} // namespace

// Before any constructor and before main; used keeps it through --gc-sections.
[[gnu::used, gnu::section(".preinit_array")]] constinit const handler flush_to_zero_entry =
    flush_to_zero;

extern "C" void Reset_Handler()
{
    SystemInit();
    _start();
}

extern "C" void Default_Handler()
{
    // An unexpected exception stops here; a debugger reads its number in IPSR.
    // A volatile register read on every pass keeps the endless loop well-defined.
    for (;;) {
        static_cast<void>(mmio::read(stm32f411::scb_icsr));
    }
}
