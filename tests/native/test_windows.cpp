#include <gtest/gtest.h>

#include <cmath>

#include "tavi/windows.hpp"

namespace {
using tavi::windows::bessel_i0;
}

TEST(Windows, PlaceholderBuilds) { EXPECT_NEAR(bessel_i0(8.6), 750.4611595631661, 1e-10); }
