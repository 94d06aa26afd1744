// The origin of a query (the client's address as the server reports it)
// as a tag value component:
//
//   ScrubOriginTag("10.1.2.3:51234")  -> "10_1_2_3"
//   ScrubOriginTag("[fe80::1]:3306")  -> "fe80_1"
//
// Pure, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zq::agents::common {

// The host part (a bracketed IPv6 address without its brackets, or the text
// before the first ':'), scrubbed as a metric name component; "" stays "".
std::string ScrubOriginTag(std::string_view origin);

}  // namespace zq::agents::common
