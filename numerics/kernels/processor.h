// Which family of the vector kernels runs: portable (SSE2, any x86-64 processor and every other
// one), AVX2 (four doubles a register) or AVX-512 (eight). The choice is the best family the
// processor has, checked once, capped by the environment variable GMMSIG_ISA and by the tests'
// override. Every family gives the same bits; the choice changes only the speed. C++ only.
#ifndef GMMSIG_KERNELS_PROCESSOR_H
#define GMMSIG_KERNELS_PROCESSOR_H

namespace gmmsig {
namespace kernels {

// The kernel families, in order: each needs what the one before it needs, and more.
enum Isa { kIsaPortable = 0, kIsaAvx2 = 1, kIsaAvx512 = 2 };

// True when the processor (and the operating system, for the wider registers) can run family
// `isa`. kIsaPortable always; kIsaAvx2 with AVX2; kIsaAvx512 with AVX-512 F and DQ.
bool processor_has(Isa isa);

// The family the kernels use: the best one the processor has, lowered to GMMSIG_ISA when that
// names a lower one ("portable", "avx2" or "avx512", read once, at the first call; any other value
// is ignored, and a family the processor lacks is never chosen) and to the family of
// force_isa. Safe to call from any thread.
Isa isa();

// "portable", "avx2" or "avx512".
const char *isa_name(Isa isa);

// isa_name(isa()).
const char *instruction_set();

// True when isa() is AVX2 or AVX-512: for the kernels that have no AVX-512 build, whose AVX2
// build then runs.
bool use_avx2();

// Tests and comparisons: the kernels use no family above `isa` (nor above what the processor
// has); -1 lifts the cap. Takes effect at the next kernel call; not meant to be changed while
// kernels run.
void force_isa(int isa);

// force_isa(kIsaPortable) for on != 0, force_isa(-1) for 0.
void force_portable(int on);

}  // namespace kernels
}  // namespace gmmsig

#endif  // GMMSIG_KERNELS_PROCESSOR_H
