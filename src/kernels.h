// The paths that run the per-sample update and the sparse product: the
// portable one that the package is compiled for, and wider vector ones that
// are chosen at run time from what the CPU offers. Every path runs each
// formula's operations in the same order, so all give the same bits.
#ifndef VELMORA_KERNELS_H
#define VELMORA_KERNELS_H

#include <velmora/ftrl_kernel.h>

#include <cstdint>

namespace velmora {

// scalar: the portable build (two SSE2 lanes on x86-64, which every such CPU
// has); avx2: four lanes; avx512: eight lanes (AVX-512 F, DQ and VL).
enum class Kernel { scalar, avx2, avx512 };

// The path of this call: the one VELMORA_KERNEL names ("scalar", "avx2",
// "avx512"; unset, empty or "auto" for the widest this CPU runs). Throws
// std::invalid_argument for another value or a path this CPU can't run.
Kernel kernel_for_call();

// Sweeps columns [begin, end) of a matrix whose columns store each row at most
// once, as sweep_columns() does. scratch->w holds room for the weights of the
// widest column.
using SweepFn = std::uint32_t (*)(const CscView&, std::uint32_t, std::uint32_t,
                                  const double*, const Hyper&, FeatureState*,
                                  SampleScratch*, double*);

// The vector sweep of a family on a vector path (kernel is not scalar).
SweepFn vector_sweep(Kernel kernel, Family family);

// predict_columns() on a vector path (kernel is not scalar).
bool vector_predict(Kernel kernel, const CscView& x, std::uint32_t nnz,
                    const double* w, double* out, Family family);

}  // namespace velmora

#endif
