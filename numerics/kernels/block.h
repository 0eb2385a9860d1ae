// The block of samples both kernel families handle together: four vectors of four lanes. A block
// of values holds value k of sample t at k * kBlock + t. C++ only, private to the library.
#ifndef GMMSIG_KERNELS_BLOCK_H
#define GMMSIG_KERNELS_BLOCK_H

namespace gmmsig {
namespace kernels {

enum { kBlock = 16 };

}  // namespace kernels
}  // namespace gmmsig

#endif  // GMMSIG_KERNELS_BLOCK_H
