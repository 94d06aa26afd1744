/*
 * Declares options over value objects and fills them from command-line arguments or from single
 * name and text pairs. The typed declarations write the default into the caller's variable, wrap
 * its pointer in a value object and hand that to Var, which files it by name. Parse then consumes
 * args_ from the front, one option per ParseOne call, until one fails or the options end, and what
 * stays in args_ is the leftover list. Parse and Set both go through the value object's Set and
 * add a set mark only when that succeeds.
 */
#include "config/flagset.h"

namespace zq::config {

void FlagSet::Var(Value* value, std::string_view name, std::string_view usage) {
  if (flags_.count(name) != 0) base::Fail(base::Sprintf("%s flag redefined: %s", name_, name));
  Flag f;
  f.Name = std::string(name);
  f.Usage = std::string(usage);
  f.value = value;
  // The default text is read back from the value object, so the object must already hold its
  // default when it is declared; the typed declarations assign *p first for this reason.
  f.DefValue = value->String();
  flags_.emplace(f.Name, std::move(f));
}

// Files the raw pointer first, then hands ownership to the filed entry, so the value object lives
// at least as long as the option.
void FlagSet::Var(std::shared_ptr<Value> value, std::string_view name, std::string_view usage) {
  Value* raw = value.get();
  Var(raw, name, usage);
  flags_.find(name)->second.owned_ = std::move(value);
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool def, std::string_view usage) {
  *p = def;
  Var(std::make_unique<BoolValue>(p), name, usage);
}
void FlagSet::IntVar(int64_t* p, std::string_view name, int64_t def, std::string_view usage) {
  *p = def;
  Var(std::make_unique<IntValue<int64_t>>(p), name, usage);
}
void FlagSet::UintVar(uint64_t* p, std::string_view name, uint64_t def, std::string_view usage) {
  *p = def;
  Var(std::make_unique<UintValue<uint64_t>>(p), name, usage);
}
void FlagSet::Float64Var(double* p, std::string_view name, double def, std::string_view usage) {
  *p = def;
  Var(std::make_unique<FloatValue>(p), name, usage);
}
void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view def, std::string_view usage) {
  *p = std::string(def);
  Var(std::make_unique<StringValue>(p), name, usage);
}
void FlagSet::DurationVar(base::Duration* p, std::string_view name, base::Duration def, std::string_view usage) {
  *p = def;
  Var(std::make_unique<DurationValue>(p), name, usage);
}

base::Error FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  base::Error err;
  while (ParseOne(err)) {
  }
  return err;
}

bool FlagSet::ParseOne(base::Error& err) {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = base::Errorf("bad flag syntax: %s", s);
    return false;
  }
  // From here on the argument is consumed even if the option fails below, whereas a syntax error
  // above leaves it in args_.
  args_.erase(args_.begin());

  bool has_value = false;
  std::string value;
  // Only the first '=' splits, so "-name=a=b" gives the name "name" and the value "a=b".
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  Flag* f = Lookup(name);
  if (f == nullptr) {
    err = base::Errorf("flag provided but not defined: -%s", name);
    return false;
  }
  // A boolean never looks at the next argument: "-dry-run false" sets true, and "false" then ends
  // the options as a leftover.
  if (f->value->IsBoolFlag()) {
    if (base::Error e = f->value->Set(has_value ? value : "true"); e) {
      err = base::Errorf("invalid boolean value %q for -%s: %v", has_value ? value : "true", name, e);
      return false;
    }
  } else {
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) {
      err = base::Errorf("flag needs an argument: -%s", name);
      return false;
    }
    if (base::Error e = f->value->Set(value); e) {
      err = base::Errorf("invalid value %q for flag -%s: %v", value, name, e);
      return false;
    }
  }
  marks_.insert(name);
  return true;
}

base::Error FlagSet::Set(std::string_view name, std::string_view text) {
  Flag* f = Lookup(name);
  if (f == nullptr) return base::Errorf("no such flag -%s", name);
  if (base::Error e = f->value->Set(text); e) return e;
  marks_.insert(std::string(name));
  return {};
}

Flag* FlagSet::Lookup(std::string_view name) {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

void FlagSet::VisitAll(const std::function<void(Flag&)>& fn) {
  for (auto& [name, f] : flags_) fn(f);
}

// Walks the options rather than the marks, so a mark that set_marks brought in for an undeclared
// name is passed over.
void FlagSet::Visit(const std::function<void(Flag&)>& fn) {
  for (auto& [name, f] : flags_) {
    if (marks_.count(name)) fn(f);
  }
}

}  // namespace zq::config
