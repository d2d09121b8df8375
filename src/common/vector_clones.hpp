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
//
// TAVI_WIDE_VECTOR_CLONES adds a third body for processors with AVX-512F,
// eight doubles per instruction. AVX-512F has fused multiply-adds, which
// -ffp-contract=off keeps the compiler from forming, except that GCC 12's
// vectoriser turns a complex product on interleaved parts (a c - b d,
// a d + b c) into vfmaddsub all the same: a loop with such a product must take
// TAVI_VECTOR_CLONES. The Python tests check that the module holds no fused
// multiply-add.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__)
#define TAVI_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#define TAVI_WIDE_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define TAVI_VECTOR_CLONES
#define TAVI_WIDE_VECTOR_CLONES
#endif
