// The host's floating-point environment around the library's work.
//
// Arithmetic in the library follows the calling thread's rounding and
// precision settings, but it must never end in a trap: a host that has
// unmasked floating-point exceptions gets the export's error return instead
// of a signal. Every export therefore runs its work inside a
// FloatingPointFrame. On entry the frame keeps the host's whole environment
// aside (the x87 environment, whose control word governs long double work,
// and MXCSR, which governs float and double work), masks every exception in
// both units and clears their flags. The work then runs exactly as under the
// usual settings, NaN and infinity travelling through it, and the frame can
// tell at any point whether it has raised an exception that the host left
// unmasked in the unit that raised it. That is where the host's own
// settings would have trapped, so the export fails instead, and at the
// latest before it commits anything that the trap would have prevented. On
// exit the saved environment is loaded back unchanged: the host's masks,
// flags, rounding and precision are what they were, whatever the work
// raised.
//
// A frame costs a fraction of a microsecond (testing the flags is two
// register reads), nothing beside the work of any export. A frame opened
// while another is active leaves everything to the outer one. The active
// frame is process-wide state, as the library's contract allows (one thread
// at a time): no thread keeps any of its own.
#pragma once

#include <cstdint>

namespace kavrin {

class FloatingPointFrame {
public:
    FloatingPointFrame() noexcept;
    ~FloatingPointFrame();
    FloatingPointFrame(const FloatingPointFrame&) = delete;
    FloatingPointFrame& operator=(const FloatingPointFrame&) = delete;

private:
    // The x87 environment as fnstenv stores it (28 bytes).
    struct X87Environment {
        uint16_t control, reserved0;
        uint16_t status, reserved1;
        uint16_t tags, reserved2;
        uint32_t instruction;
        uint16_t codeSelector, opcode;
        uint32_t operand;
        uint16_t dataSelector, reserved3;
    };
    static_assert(sizeof(X87Environment) == 28);

    X87Environment FX87{};
    uint32_t FMxcsr = 0;
    bool FOutermost = false;

    friend int TrappedExceptions() noexcept;
    friend bool HostTrapsInDouble(int exceptions) noexcept;
};

// The exceptions (FE_* bits) that the work of the active frame has
// raised so far and that the host's settings trap; 0 outside a frame, where
// such an exception has already trapped.
int TrappedExceptions() noexcept;

// Raises the floating-point error of a trapped exception (TrappedExceptions)
// with its message, "Invalid floating point operation", "Floating point
// division by zero", "Floating point overflow" or "Floating point
// underflow"; does nothing when there is none.
void RaiseOnHostTrap();

// Whether a double operation raising any of `exceptions` (FE_* bits) traps
// under the host's settings: inside a frame the ones it saved on entry,
// elsewhere the thread's current ones. For the few places where a trapped
// operation gives a fixed result instead of failing.
bool HostTrapsInDouble(int exceptions) noexcept;

}  // namespace kavrin
