/*
 * Keeps one process-wide hook behind a mutex: setting swaps in the new one and returns the former,
 * reading returns a copy, which callers can run without the lock.
 */
#include "platform/mysql/connect_hook.h"

#include <mutex>

#include "platform/mysql/internal.h"

namespace zq::platform::mysql {
namespace {

std::mutex hook_mu;
ConnectHook& TheHook() {
  static ConnectHook hook;
  return hook;
}

}  // namespace

ConnectHook SetConnectHook(ConnectHook hook) {
  std::lock_guard<std::mutex> lock(hook_mu);
  std::swap(TheHook(), hook);
  return hook;
}

namespace detail {

ConnectHook CurrentConnectHook() {
  std::lock_guard<std::mutex> lock(hook_mu);
  return TheHook();
}

}  // namespace detail
}  // namespace zq::platform::mysql
