// The option registry: every setting of the agent is one named, typed option
// bound to a variable of the code that declares it, read from the command
// line, the environment, JSON configuration files, the parameter store and,
// later, the service, each option remembering which source set it.
//
//   config::Config& cfg = config::Global();
//   cfg.Name = "zq-mysql-metrics";
//   cfg.EnvPrefix = "ZQ";
//   cfg.Init();
//   cfg.Add(&max_db_conns, "max-db-conns", "Maximum number of concurrent DB connections");
//   cfg.Hide({"dry-run"});
//   cfg.Sensitive({"api-token"});
//   if (base::Error err = cfg.Parse(); err) ...fatal...
//
// Precedence, highest first: command line ("cmdline", or "args" for a list
// handed to Parse), environment ("environ": ZQ_MAX_DB_CONNS sets
// max-db-conns), configuration files ("cfgfile"), parameter store ("awsps"),
// then whatever SetMultipleWithSource pushes ("api" for the service). A
// source only fills options that no earlier source set. A value an option
// rejects, from any source, leaves the option as it was.
//
// The options version, build-version, help (and h) and help-json print and
// end the process with status 0.
//
// The registry has no lock: the start-up thread declares, parses and reads
// it before the periodic tasks start; later, tasks only read the variables.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"
#include "config/flagset.h"
#include "config/parameter_store.h"
#include "config/value.h"
#include "core/version/version.h"

namespace zq::config {

template <class T>
concept SettableValue = requires(T& v, std::string_view s) {
  { v.Set(s) } -> std::convertible_to<base::Error>;
  { v.String() } -> std::convertible_to<std::string>;
};

// A reference to an option's variable or value object, as `Add` takes it:
// bool, signed and unsigned integers (and enumerations over them), double,
// std::string, base::Duration, any `Value`, or any object with `Set` and
// `String`. Any other pointer is accepted here and refused by `Add`.
class VarRef {
 public:
  template <class T>
  VarRef(T* p) {  // NOLINT: implicit by design
    using U = std::remove_cv_t<T>;
    if constexpr (!std::is_same_v<T, U>) {
      // const variables cannot be set
    } else if constexpr (std::is_base_of_v<Value, U>) {
      value_ = p;
    } else if constexpr (std::is_same_v<U, bool>) {
      Own(std::make_shared<BoolValue>(p));
    } else if constexpr (std::is_same_v<U, base::Duration>) {
      Own(std::make_shared<DurationValue>(p));
    } else if constexpr (std::is_same_v<U, double>) {
      Own(std::make_shared<FloatValue>(p));
    } else if constexpr (std::is_same_v<U, std::string>) {
      Own(std::make_shared<StringValue>(p));
    } else if constexpr (std::is_enum_v<U>) {
      if constexpr (std::is_signed_v<std::underlying_type_t<U>>) {
        Own(std::make_shared<IntValue<U>>(p));
      } else {
        Own(std::make_shared<UintValue<U>>(p));
      }
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      Own(std::make_shared<IntValue<U>>(p));
    } else if constexpr (std::is_integral_v<U>) {
      Own(std::make_shared<UintValue<U>>(p));
    } else if constexpr (SettableValue<U>) {
      Own(std::make_shared<ValueRef<U>>(p));
    }
  }

  Value* value() const { return value_; }
  const std::shared_ptr<Value>& owned() const { return owned_; }

 private:
  void Own(std::shared_ptr<Value> v) {
    value_ = v.get();
    owned_ = std::move(v);
  }
  Value* value_ = nullptr;  // null: a kind the registry does not know
  std::shared_ptr<Value> owned_;
};

// Input of AddMultiple.
struct Option {
  std::string Usage;
  VarRef VarPtr;
  bool Hidden = false;
  bool Sensitive = false;
};
using Options = std::map<std::string, Option>;

// Output of CurrentConfig.
struct CurrentOption {
  std::string Value;   // the current text form
  std::string Source;  // "" when the option kept its default
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

class Config {
 public:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  std::string Name;                // program name; also the parser's name
  core::version::Version Version;  // printed for -version
  std::string Synopsis;            // one paragraph for the help
  std::string ConfigFile;          // comma-separated files; option config-file
  std::string EnvPrefix;           // environment variable prefix; no '='
  std::string ParameterStorePrefix;  // comma-separated paths; option parameter-store-prefix
  std::string BuildVersion;        // printed for -build-version

  // The first time: makes the parser and the built-in options (config-file,
  // parameter-store-prefix, version, build-version, help, h, help-json),
  // hiding h and build-version. Every time: empties the tables of presets and
  // sources.
  void Init();

  // Declares an option; its default is the value's text now. A name declared
  // twice, or a variable of a kind the registry does not know ("variable type
  // not supported for option <name>"), is an internal failure.
  void Add(VarRef var, std::string_view name, std::string_view usage);
  void AddMultiple(const Options& options);
  void Hide(std::initializer_list<std::string_view> names);
  void Sensitive(std::initializer_list<std::string_view> names);

  // The parser's typed declarations.
  void BoolVar(bool* p, std::string_view name, bool def, std::string_view usage);
  void IntVar(int64_t* p, std::string_view name, int64_t def, std::string_view usage);
  void UintVar(uint64_t* p, std::string_view name, uint64_t def, std::string_view usage);
  void Float64Var(double* p, std::string_view name, double def, std::string_view usage);
  void StringVar(std::string* p, std::string_view name, std::string_view def, std::string_view usage);
  void DurationVar(base::Duration* p, std::string_view name, base::Duration def, std::string_view usage);
  // Sets and marks an option (see FlagSet::Set).
  base::Error Set(std::string_view name, std::string_view text);
  Flag* Lookup(std::string_view name);
  void Visit(const std::function<void(Flag&)>& fn);
  void VisitAll(const std::function<void(Flag&)>& fn);
  FlagSet& Flags();

  // The help text, to standard output or as a text.
  void Usage(bool show_hidden);
  std::string UsageText(bool show_hidden);
  // The option report: one line, or with `indent` two blanks per level; a
  // newline after it.
  void UsageJSON(bool with_hidden, bool indent);
  std::string UsageJSONText(bool with_hidden, bool indent);
  // The report with hidden options, each with its scope; no newline.
  base::Result<std::string> MarshalJSON();

  CurrentOptions CurrentConfig();

  // Reads every source (see the top of this file). Without arguments the
  // process's own command line is read; with them, the list.
  base::Error Parse();
  base::Error Parse(const std::vector<std::string>& args);

  // Fills options that are still unset from a later source; failures are
  // ignored. A preset option without a selection takes the given one when it
  // is valid and contributes its expansion.
  void SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values);
  void SetMultiple(const std::map<std::string, std::string>& values) { SetMultipleWithSource("", values); }

  // Option name -> value of the environment entries ("NAME=value") that
  // begin with EnvPrefix and "_": ZQ_LOG_LEVEL=3 gives log-level -> 3.
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& environ) const;

  // Where the parameter-store client comes from (the AWS one by default).
  void SetParameterStoreFactory(ParameterStoreFactory factory) { store_factory_ = std::move(factory); }

  // Option name -> source name, as recorded.
  const std::map<std::string, std::string>& Sources() const { return sources_; }

 private:
  void EnsureParser();
  bool IsHidden(const std::string& name) const;
  base::Error ParseFrom(const std::vector<std::string>& args, const std::string& source);
  base::Error FillUnset(const std::string& source, const std::map<std::string, std::string>& values);
  void RecordPresets(const std::string& source, std::set<std::string>& counted);
  base::Error ReadConfigFiles();
  base::Error ReadConfigFile(const std::string& path);
  std::string Report(bool with_hidden, bool indent, bool scope);

  std::unique_ptr<FlagSet> flags_;
  std::vector<std::string> hidden_;
  std::set<std::string> sensitive_;
  std::map<std::string, std::map<std::string, std::string>> presets_;  // source -> expansions
  std::map<std::string, std::string> sources_;                         // option -> source
  ParameterStoreFactory store_factory_;
  std::unique_ptr<ParameterStore> store_;
  bool version_ = false;
  bool build_version_ = false;
  bool help_ = false;
  bool help_json_ = false;
};

// The process's registry.
Config& Global();

// The text a JSON value of a configuration file gives its option: strings as
// they are, true/false, whole numbers as integers (2000000), other numbers
// in the shortest 'g' form (0.5, 1e+20).
std::string JsonValueText(const nlohmann::json& v);

}  // namespace zq::config
