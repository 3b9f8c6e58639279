#include "platform/floating_point.h"

#include <cfenv>

#include "platform/error.h"

#if !defined(__x86_64__) && !(defined(__i386__) && defined(__SSE2__))
#error "the floating-point frame handles the x87 unit and MXCSR of x86 with SSE2"
#endif

namespace kavrin {
namespace {

// The six exceptions (invalid, denormal operand, division by zero, overflow,
// underflow, inexact) sit in bits 0..5 of the x87 status word, of the x87
// control word (as masks) and of MXCSR (as flags); MXCSR holds their masks
// seven bits higher. FE_* values are these same bits (mingw's FE_ALL_EXCEPT
// also counts the denormal operand).
constexpr uint32_t kExceptionBits = 0x3F;
constexpr int kMxcsrMaskShift = 7;
static_assert((FE_ALL_EXCEPT & ~0x02) == 0x3D && FE_INVALID == 1 && FE_DIVBYZERO == 4);

// The frame of the export under way. One pointer for the whole process:
// the library is called from one thread at a time, so at most one outermost
// frame is open at any moment, whichever thread opened it. Not a
// thread_local, which the Windows build would reach through emulated TLS:
// per-thread state that winpthreads allocates in every thread that calls in
// and that the end of each thread would have to free with library code.
// Constant-initialised: loading the library runs no code for it.
FloatingPointFrame* gActiveFrame = nullptr;

uint16_t X87Status() {
    uint16_t status;
    asm volatile("fnstsw %0" : "=am"(status));
    return status;
}

uint32_t Mxcsr() {
    uint32_t value;
    asm volatile("stmxcsr %0" : "=m"(value));
    return value;
}

void LoadMxcsr(uint32_t value) { asm volatile("ldmxcsr %0" : : "m"(value) : "memory"); }

}  // namespace

FloatingPointFrame::FloatingPointFrame() noexcept {
    if (gActiveFrame) return;
    FOutermost = true;
    // fnstenv masks every x87 exception once it has stored the environment;
    // fnclex then clears the flags.
    asm volatile("fnstenv %0\n\tfnclex" : "=m"(FX87) : : "memory");
    FMxcsr = Mxcsr();
    LoadMxcsr((FMxcsr | kExceptionBits << kMxcsrMaskShift) & ~kExceptionBits);
    gActiveFrame = this;
}

FloatingPointFrame::~FloatingPointFrame() {
    if (!FOutermost) return;
    gActiveFrame = nullptr;
    asm volatile("fldenv %0" : : "m"(FX87) : "memory");
    LoadMxcsr(FMxcsr);
}

int TrappedExceptions() noexcept {
    const FloatingPointFrame* frame = gActiveFrame;
    if (!frame) return 0;
    const uint32_t x87 = X87Status() & ~uint32_t{frame->FX87.control};
    const uint32_t sse = Mxcsr() & ~(frame->FMxcsr >> kMxcsrMaskShift);
    return static_cast<int>((x87 | sse) & kExceptionBits);
}

void RaiseOnHostTrap() {
    const int trapped = TrappedExceptions();
    if (trapped == 0) return;
    if (trapped & FE_INVALID) RaiseError("Invalid floating point operation");
    if (trapped & FE_DIVBYZERO) RaiseError("Floating point division by zero");
    if (trapped & FE_OVERFLOW) RaiseError("Floating point overflow");
    if (trapped & FE_UNDERFLOW) RaiseError("Floating point underflow");
    // A denormal operand or an inexact result, for the rare host that traps
    // those.
    RaiseError("Invalid floating point operation");
}

bool HostTrapsInDouble(int exceptions) noexcept {
    const uint32_t mxcsr = gActiveFrame ? gActiveFrame->FMxcsr : Mxcsr();
    return (~(mxcsr >> kMxcsrMaskShift) & static_cast<uint32_t>(exceptions) & kExceptionBits) != 0;
}

}  // namespace kavrin
