// The database's bindings (option "binding") and the network namespace of a
// database that listens inside a container.
//
//   ps::Start();                                   // once, at start-up
//   auto b = ps::ParseBindings("HN=0123456789ab@(127.0.0.1:3306)", false);
//   if (b && !ps::SetupNetNamespace(b)) ...        // no such listener
//   auto undo = ps::SetDefaultNetNamespace();      // around each connect
//
// Text form: endpoints joined by ","; with a container name, the name, "@(",
// the endpoints and ")". Container names are "HN=" and 12 lower-case
// hexadecimal digits (a container's short id) or "LX=" and an lxc name.
//
// When the bindings name a container, `SetupNetNamespace` finds the one
// process on the host that runs in another network namespace than the host's,
// belongs to that container and listens on those endpoints. It checks that
// the calling thread can enter that namespace, keeps the namespace file open
// and returns the thread to where it was: only database connections run in
// there, each on its own thread, through `SetDefaultNetNamespace` (which
// never goes through the pid again, since pids are reused). A watchdog ends
// the agent with status 0 ten seconds after that process is gone.
//
// A process joins at most one foreign namespace in its life. `Start`,
// `EnableNamespaces` and `SetupNetNamespace` belong to the start-up thread;
// `SetDefaultNetNamespace` and the Bindings operations are safe from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace zq::agents::sys::ps {

class Bindings {
 public:
  Bindings(std::vector<std::string> bind, std::string ns) : bind_(std::move(bind)), namespace_(std::move(ns)) {}

  const std::vector<std::string>& GetRawBinds() const { return bind_; }
  std::string GetBinds() const;
  const std::string& GetNamespace() const { return namespace_; }
  std::string String() const;
  bool Equal(const Bindings& other) const { return String() == other.String(); }
  // Same namespace; the same endpoints in the same order, or more endpoints
  // among which every one of other's occurs.
  bool Contains(const Bindings& other) const;
  bool RequiresIPv6() const;

 private:
  std::vector<std::string> bind_;  // canonical endpoints, never empty
  std::string namespace_;          // "" for the host's own
};

// The operations over a record that may be absent (none: "", empty, false,
// and Contains true only when both are absent).
using MaybeBindings = std::optional<Bindings>;
std::vector<std::string> GetRawBinds(const MaybeBindings& b);
std::string GetBinds(const MaybeBindings& b);
std::string GetNamespace(const MaybeBindings& b);
std::string String(const MaybeBindings& b);
bool Equal(const MaybeBindings& a, const MaybeBindings& b);
bool Contains(const MaybeBindings& a, const MaybeBindings& b);
bool RequiresIPv6(const MaybeBindings& b);

// The text form parsed; none when it is malformed or an endpoint is not a
// literal address with a port (with `resolve`, host names are looked up).
MaybeBindings ParseBindings(std::string_view text, bool resolve);

// The package's start, once (later calls do nothing): the local host names,
// namespace support, and the probes' own check of the descriptor counting.
void Start();

// Switches namespace support on when the kernel is 3.0.0 or later and the
// host's namespace (that of process 1) can be read.
void EnableNamespaces();

// Joins the namespace the bindings name, or checks that none is needed; true
// on success, with the warnings of the failures logged.
bool SetupNetNamespace(const MaybeBindings& b);

// Enters the joined namespace on the calling thread, when there is one. The
// returned function returns the thread to the namespace it was in; call it on
// every way out. An error when the namespace cannot be entered: the caller
// must then not connect at all.
base::Result<std::function<void()>> SetDefaultNetNamespace();

// The pid whose namespace was joined, 0 for none.
uint64_t JoinedPid();

// ---- internals, for the tests ----------------------------------------------

// Canonical endpoints of the items; empty when any item gives none.
std::vector<std::string> sanitizedBinds(const std::vector<std::string>& items, bool resolve);
// The inode of "<root>/<pid>/ns/net"; 0 when unreadable.
uint64_t getNetNamespaceInode(uint64_t pid, const std::string& root = "/proc");
// "HN=..." or "LX=...", or an error whose text is every note collected.
base::Result<std::string> getContainerName(uint64_t pid, const std::string& root = "/proc");
// A process's bindings when it runs in a container's namespace; none else.
MaybeBindings getProcessBindingsNS(uint64_t pid, bool resolve, const std::string& root = "/proc");
// The processes whose bindings contain `want`, in the order of the listing.
std::vector<uint64_t> getBindingsPIDs(const Bindings& want, const std::string& root = "/proc");
// The watchdog's wait: looks every 5 s (by the default clock) until the
// pid's namespace inode is no longer `inode` (gone, or a reused pid), warns,
// waits 10 s more and returns; the watchdog task then ends the process.
void pidWatch(uint64_t pid, uint64_t inode, const std::string& root);

// The host's namespace inode (0: support off) and the /proc root the scan
// and the join read.
void SetHostNamespaceForTest(uint64_t inode);
uint64_t HostNamespaceForTest();
void SetProcRootForTest(std::string root);
bool IsLocalHostName(const std::string& name);

}  // namespace zq::agents::sys::ps
