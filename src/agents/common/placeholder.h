// The query id under which statements that could not be digested are
// reported: the text id of "malformed query". The query pipeline compares
// query ids with it to recognise such statements.
#pragma once

#include <cstdint>

namespace zq::agents::common {

// Computed once, on first use; safe from any thread.
uint64_t MalformedQueryID();

}  // namespace zq::agents::common
