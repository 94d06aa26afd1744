// Three-part version numbers ("5.7.30"), as of a database server or a kernel,
// and their comparison.
//
//   auto v = Version::NewGeneric("5.7.30-log");   // "5.7.30"
//   if (v.ok() && v->LessThan(Version::Must("8.0.0"))) ...
//
// Every value made by New, NewGeneric or Set is normalised to "%d.%d.%d" with
// numbers 0..9999. A Version can serve as an option value (Set/String).
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace zq::core::version {

class Version {
 public:
  Version() = default;

  // Exactly three '.'-separated decimal numbers (an optional sign accepted).
  static base::Result<Version> New(std::string_view text);
  // Up to the first byte that is neither a digit nor '.', at most three
  // numbers (missing ones 0, later ones ignored): "5.4.0-42-generic" -> 5.4.0.
  static base::Result<Version> NewGeneric(std::string_view text);
  // New for versions fixed in the code; a bad text is an internal failure.
  static Version Must(std::string_view text);

  // New; on error the value is left as it was.
  base::Error Set(std::string_view text);
  const std::string& String() const { return value_; }

  // The numbers zero-padded to `width` digits (4 when below 1), joined by '.'.
  std::string Padded(int width = 4) const;

  static int Compare(const Version& a, const Version& b);
  bool LessThan(const Version& o) const { return Compare(*this, o) < 0; }
  bool GreaterThan(const Version& o) const { return Compare(*this, o) > 0; }
  bool EqualTo(const Version& o) const { return Compare(*this, o) == 0; }

 private:
  explicit Version(std::string v) : value_(std::move(v)) {}
  std::string value_;
};

}  // namespace zq::core::version
