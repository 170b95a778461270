#pragma once
// Number forms of the printed texts.

#include <string>

namespace vorn {

/// The shortest decimal text that reads back as the same double, never with an
/// exponent and without a point for whole values (12, 3.5, 0.25, 1e21 as
/// "1000000000000000000000"). Non-finite values give "NaN", "inf", "-inf".
std::string plain_decimal(double d);

/// Fixed point with `digits` digits after the point ("1.2" for 1.234 and 1).
std::string fixed_decimal(double d, int digits);

}  // namespace vorn
