// The command-line option parser under the registry.
//
//   FlagSet fs("zq-mysql-metrics");
//   fs.Int64Var(&slots, "max-sample-slots", 7500, "Max number of families ...");
//   base::Error err = fs.Parse({"-max-sample-slots=9000", "rest"});
//   // fs.Args() == {"rest"}; fs.IsSet("max-sample-slots")
//
// Syntax: "-name", "--name", "-name=value"; a boolean alone means true, any
// other option takes the next argument when it has no "=value". "--" ends
// the options and is dropped; "-" alone or an argument not starting with '-'
// ends them and is left over. Errors are returned, never printed:
//   "bad flag syntax: %s", "flag provided but not defined: -%s",
//   "invalid boolean value %q for -%s: %v", "flag needs an argument: -%s",
//   "invalid value %q for flag -%s: %v".
//
// The set keeps, besides the options, which of them count as set ("set
// marks"): parsing or `Set` marks an option on success.
//
// Not thread-safe; the start-up thread owns it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "config/value.h"

namespace zq::config {

struct Flag {
  std::string Name;
  std::string Usage;
  Value* value = nullptr;  // the option's value object
  std::string DefValue;    // the value's text when declared

  std::shared_ptr<Value> owned_;  // set when the value object was made for the option
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }

  // Declares an option over a value object the caller keeps alive. A name
  // declared twice is an internal failure.
  void Var(Value* value, std::string_view name, std::string_view usage);
  void Var(std::shared_ptr<Value> value, std::string_view name, std::string_view usage);

  // Typed declarations: the variable takes the default, then is bound.
  void BoolVar(bool* p, std::string_view name, bool def, std::string_view usage);
  void IntVar(int64_t* p, std::string_view name, int64_t def, std::string_view usage);
  void UintVar(uint64_t* p, std::string_view name, uint64_t def, std::string_view usage);
  void Float64Var(double* p, std::string_view name, double def, std::string_view usage);
  void StringVar(std::string* p, std::string_view name, std::string_view def, std::string_view usage);
  void DurationVar(base::Duration* p, std::string_view name, base::Duration def, std::string_view usage);

  // Parses the arguments (without the program name). Stops at the first
  // error; options before it keep what they were given.
  base::Error Parse(const std::vector<std::string>& args);
  // What the last Parse left over.
  const std::vector<std::string>& Args() const { return args_; }

  // Sets an option and marks it. Errors: "no such flag -<name>", or the
  // value's own error (then the option is neither changed nor marked).
  base::Error Set(std::string_view name, std::string_view text);

  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;
  bool IsSet(std::string_view name) const { return marks_.count(std::string(name)) > 0; }

  // Options in name order: all, or only those with a set mark.
  void VisitAll(const std::function<void(Flag&)>& fn);
  void Visit(const std::function<void(Flag&)>& fn);

  const std::set<std::string>& marks() const { return marks_; }
  void set_marks(std::set<std::string> marks) { marks_ = std::move(marks); }
  void ClearMarks() { marks_.clear(); }

 private:
  // One argument; false when the options end.
  bool ParseOne(base::Error& err);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::set<std::string> marks_;
  std::vector<std::string> args_;
};

}  // namespace zq::config
