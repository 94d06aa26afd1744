/*
 * Prints, compares and parses a set of listening addresses, written "a,b" or, inside a network
 * namespace, "name@(a,b)". ParseBindings splits the text and sanitizedBinds normalises each
 * address in it. The free functions extend the methods to a value that may be absent.
 */
#include <algorithm>

#include "agents/sys/ps/ps.h"
#include "base/text.h"
#include "xnet/addr.h"

namespace zq::agents::sys::ps {

std::string Bindings::GetBinds() const { return base::Join(bind_, ","); }

std::string Bindings::String() const {
  if (namespace_.empty()) return GetBinds();
  return namespace_ + "@(" + GetBinds() + ")";
}

// The namespaces must be the same text. A longer list may hold the other's addresses in any order,
// each compared as text.
bool Bindings::Contains(const Bindings& other) const {
  if (namespace_ != other.namespace_) return false;
  if (bind_.size() < other.bind_.size()) return false;
  if (bind_.size() == other.bind_.size()) return Equal(other);
  for (const std::string& e : other.bind_) {
    if (std::find(bind_.begin(), bind_.end(), e) == bind_.end()) return false;
  }
  return true;
}

bool Bindings::RequiresIPv6() const {
  return std::any_of(bind_.begin(), bind_.end(), [](const std::string& e) { return e.starts_with("["); });
}

std::vector<std::string> GetRawBinds(const MaybeBindings& b) { return b ? b->GetRawBinds() : std::vector<std::string>{}; }
std::string GetBinds(const MaybeBindings& b) { return b ? b->GetBinds() : ""; }
std::string GetNamespace(const MaybeBindings& b) { return b ? b->GetNamespace() : ""; }
std::string String(const MaybeBindings& b) { return b ? b->String() : ""; }
// Compares printed forms, so order counts: "a,b" differs from "b,a". An absent value prints as "".
bool Equal(const MaybeBindings& a, const MaybeBindings& b) { return String(a) == String(b); }
bool RequiresIPv6(const MaybeBindings& b) { return b && b->RequiresIPv6(); }

bool Contains(const MaybeBindings& a, const MaybeBindings& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  return a->Contains(*b);
}

std::vector<std::string> sanitizedBinds(const std::vector<std::string>& items, bool resolve) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    if (resolve) {
      std::vector<std::string> r = xnet::GetOrResolveBindStr(item);
      // One address that yields nothing voids the whole list; ParseBindings turns the empty result
      // into no value.
      if (r.empty()) return {};
      out.insert(out.end(), r.begin(), r.end());
    } else {
      std::string e = xnet::GetBindStr(item);
      if (e.empty()) return {};
      out.push_back(std::move(e));
    }
  }
  if (resolve) std::sort(out.begin(), out.end());
  return out;
}

MaybeBindings ParseBindings(std::string_view text, bool resolve) {
  std::string ns;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    std::vector<std::string> parts = base::Split(text, "@(");
    if (parts.size() != 2 || parts[0].empty() || parts[1].size() < 2 || !parts[1].ends_with(")")) {
      return std::nullopt;
    }
    ns = parts[0];
    // For "HN=ab@(h:80)" the parts are "HN=ab" and "h:80)", so this takes 4 characters from
    // position 7: "h:80", without the closing parenthesis.
    list = text.substr(parts[0].size() + 2, parts[1].size() - 1);
  }
  std::vector<std::string> binds = sanitizedBinds(base::Split(list, ","), resolve);
  if (binds.empty()) return std::nullopt;
  return Bindings(std::move(binds), std::move(ns));
}

}  // namespace zq::agents::sys::ps
