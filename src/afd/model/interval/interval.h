// A closed interval of 64-bit floats, the prediction of a fault model.
//
//   Interval i{1, 3};
//   i.Contains(3);   // true
//   i.Above(3.5);    // true
//
// NaN bounds contain nothing and have nothing above or below them.
#pragma once

#include <string>

namespace zq::afd::model::interval {

struct Interval {
  double lower = 0;
  double upper = 0;

  double Lower() const { return lower; }
  double Upper() const { return upper; }
  bool Contains(double x) const { return lower <= x && x <= upper; }
  bool Above(double x) const { return x > upper; }
  bool Below(double x) const { return x < lower; }
  // "(1.000000, 3.000000)".
  std::string String() const;
};

}  // namespace zq::afd::model::interval
