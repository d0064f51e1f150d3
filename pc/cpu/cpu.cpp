#include "pc/cpu/cpu.h"

#include <atomic>

namespace pc::cpu {
namespace {
std::atomic<bool> g_interruptFlag{true};
}

bool InterruptsEnabled() { return g_interruptFlag.load(); }
void Cli() { g_interruptFlag.store(false); }
void Sti() { g_interruptFlag.store(true); }

}  // namespace pc::cpu
