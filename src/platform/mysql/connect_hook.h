// One process-wide hook around every physical connect of every pool (the
// first, a lazy one, a replacement), run on the connecting thread before the
// name look-up; its undo runs on the same thread once the connect ended,
// whatever the outcome. The agent uses it to connect from another network
// namespace.
//
//   mysql::SetConnectHook([]() -> base::Result<mysql::ConnectUndo> {
//     ZQ_RETURN_IF_ERROR(EnterNamespace());
//     return mysql::ConnectUndo([] { LeaveNamespace(); });
//   });
//
// A hook that fails fails the connect with its error. Set it at start-up;
// safe from any thread.
#pragma once

#include <functional>

#include "base/errors.h"

namespace zq::platform::mysql {

using ConnectUndo = std::function<void()>;  // may be empty
using ConnectHook = std::function<base::Result<ConnectUndo>()>;

// Installs the hook (empty: none) and returns the previous one.
ConnectHook SetConnectHook(ConnectHook hook);

}  // namespace zq::platform::mysql
