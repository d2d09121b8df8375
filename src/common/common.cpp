/*
 * Spaces sample times 1 / sample_rate apart from zero; 4 samples at rate 2 end at 1.5.
 */
#include "tavi/common.hpp"

namespace tavi {

Eigen::VectorXd sample_times(std::int64_t n, double sample_rate) {
    if (n <= 0) return Eigen::VectorXd();
    return Eigen::VectorXd::LinSpaced(n, 0.0, static_cast<double>(n - 1) / sample_rate);
}

}  // namespace tavi
