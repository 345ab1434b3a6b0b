// The core's version.
#pragma once

#include <string>

namespace kh::core {

inline constexpr int kVersionX = 26;
inline constexpr int kVersionY = 6;
inline constexpr int kVersionZ = 27;

// "26.6.27"
std::string Version();

}  // namespace kh::core
