// The processor's interrupt flag. CLI keeps hardware interrupt handlers out until STI; a
// handler that becomes due meanwhile is taken at the next point where interrupts are enabled.
#pragma once

namespace pc::cpu {

bool InterruptsEnabled();
void Cli();
void Sti();

// Disables interrupts for a scope and puts the flag back as it was (PUSHF; CLI ... POPF).
class InterruptsDisabled {
public:
    InterruptsDisabled() : wasEnabled_(InterruptsEnabled()) { Cli(); }
    ~InterruptsDisabled() {
        if (wasEnabled_) Sti();
    }
    InterruptsDisabled(const InterruptsDisabled&) = delete;
    InterruptsDisabled& operator=(const InterruptsDisabled&) = delete;

private:
    bool wasEnabled_;
};

}  // namespace pc::cpu
