// Function multiversioning for the per-column loops that the compiler
// vectorises. Internal to the library.
#pragma once

// TAVI_VECTOR_CLONES before a function gives it a second body compiled for
// processors with AVX2, which the dynamic loader picks where the processor
// has it (GCC's target_clones, an ELF ifunc); the portable build otherwise
// has SSE2 only, two doubles per instruction and no blends. The library is
// built with -ffp-contract=off and AVX2 alone brings no fused multiply-add, so
// both bodies perform the same IEEE operations: the results are the same bits
// on every processor. Elsewhere the macro is empty.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__)
#define TAVI_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TAVI_VECTOR_CLONES
#endif
