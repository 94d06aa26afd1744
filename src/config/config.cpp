/*
 * Keeps a program's options in a lazily built FlagSet, with side tables for hidden names,
 * sensitive names and the source of each value, and renders them as help text, JSON or a map of
 * current values. Methods that touch the parser call EnsureParser first, so options can be
 * registered before Init runs. The renderers walk the flags with VisitAll and consult the side
 * tables by option name, which is the only link between a flag and its marks.
 */
#include "config/config.h"

#include <cstdio>

#include "base/json.h"
#include "base/text.h"

namespace zq::config {
namespace {

// Width of the option column in the help. The "%-30s" in UsageText repeats this number, so the two
// have to change together.
constexpr size_t kUsageColumn = 30;

std::string JsonString(std::string_view s) {
  std::string out;
  base::json::AppendString(out, s, false);
  return out;
}

using Members = std::vector<std::pair<std::string, std::string>>;  // key -> JSON text

// The second half of each pair is already JSON and goes in unescaped, so callers must encode it.
// With indent, pad applies to the member lines and the closing brace but not to the opening one,
// which the caller has already positioned: pad of 4 puts members at column 6 and the brace at 4.
void AppendObject(std::string& out, const Members& m, bool indent, const std::string& pad) {
  if (!indent) {
    out += '{';
    for (size_t i = 0; i < m.size(); ++i) {
      if (i) out += ',';
      out += JsonString(m[i].first) + ":" + m[i].second;
    }
    out += '}';
    return;
  }
  out += "{\n";
  for (size_t i = 0; i < m.size(); ++i) {
    out += pad + "  " + JsonString(m[i].first) + ": " + m[i].second;
    out += i + 1 < m.size() ? ",\n" : "\n";
  }
  out += pad + "}";
}

void WriteStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushing here keeps the text from being left in the stdio buffer if the process then ends
  // abruptly.
  std::fflush(stdout);
}

}  // namespace

// Built on the first call, so static initialisers in different source files can register options
// whatever order they run in.
Config& Global() {
  static Config* cfg = new Config();  // never destroyed: options outlive every task
  return *cfg;
}

// Does its work once; a non-null flags_ marks it as done. The built-in options are therefore in
// place before any caller's own.
void Config::EnsureParser() {
  if (flags_) return;
  flags_ = std::make_unique<FlagSet>(Name);
  flags_->Var(std::make_shared<StringValue>(&ConfigFile), "config-file", "Read configuration from this array of files");
  flags_->Var(std::make_shared<StringValue>(&ParameterStorePrefix), "parameter-store-prefix",
              "Parameter store prefixes comma separated");
  flags_->BoolVar(&version_, "version", false, "Show version and exit");
  flags_->BoolVar(&build_version_, "build-version", false, "Show build version and exit");
  flags_->BoolVar(&help_, "help", false, "Show this usage message");
  // Shares its target with "help", so either spelling sets the same field.
  flags_->Var(std::make_shared<BoolValue>(&help_), "h", "Show this usage message");
  flags_->BoolVar(&help_json_, "help-json", false, "Show this usage message as JSON");
  hidden_.push_back("h");
  hidden_.push_back("build-version");
  // Marks set before the parser existed are lost at this point, while hidden_ is only appended to
  // and keeps earlier names.
  sensitive_.clear();
}

// Forgets presets and recorded sources only; registered options and their marks stay.
void Config::Init() {
  EnsureParser();
  presets_.clear();
  sources_.clear();
}

// A VarRef without a value goes to base::Fail with the option's name. When it has a shared owner,
// that is handed over in place of the bare value, so the FlagSet can share in its lifetime.
void Config::Add(VarRef var, std::string_view name, std::string_view usage) {
  EnsureParser();
  if (var.value() == nullptr) base::Fail(base::Sprintf("variable type not supported for option %s", name));
  if (var.owned()) {
    flags_->Var(var.owned(), name, usage);
  } else {
    flags_->Var(var.value(), name, usage);
  }
}

void Config::AddMultiple(const Options& options) {
  for (const auto& [name, opt] : options) {
    // Add has to come before the marks: it may create the parser, and that would clear a sensitive
    // mark already made.
    Add(opt.VarPtr, name, opt.Usage);
    if (opt.Hidden) hidden_.push_back(name);
    if (opt.Sensitive) sensitive_.insert(name);
  }
}

// Needs no parser. Repeated names do no harm, since IsHidden only asks whether a name is present.
void Config::Hide(std::initializer_list<std::string_view> names) {
  for (auto n : names) hidden_.emplace_back(n);
}

void Config::Sensitive(std::initializer_list<std::string_view> names) {
  EnsureParser();  // making the parser starts the marks afresh
  for (auto n : names) sensitive_.emplace(n);
}

// This and the typed registrations below go straight to the FlagSet and set no marks; Hide and
// Sensitive add those by name.
void Config::BoolVar(bool* p, std::string_view name, bool def, std::string_view usage) {
  EnsureParser();
  flags_->BoolVar(p, name, def, usage);
}
void Config::IntVar(int64_t* p, std::string_view name, int64_t def, std::string_view usage) {
  EnsureParser();
  flags_->IntVar(p, name, def, usage);
}
void Config::UintVar(uint64_t* p, std::string_view name, uint64_t def, std::string_view usage) {
  EnsureParser();
  flags_->UintVar(p, name, def, usage);
}
void Config::Float64Var(double* p, std::string_view name, double def, std::string_view usage) {
  EnsureParser();
  flags_->Float64Var(p, name, def, usage);
}
void Config::StringVar(std::string* p, std::string_view name, std::string_view def, std::string_view usage) {
  EnsureParser();
  flags_->StringVar(p, name, def, usage);
}
void Config::DurationVar(base::Duration* p, std::string_view name, base::Duration def, std::string_view usage) {
  EnsureParser();
  flags_->DurationVar(p, name, def, usage);
}

// Records no source itself, so CurrentConfig goes on showing whatever sources_ held for the name.
base::Error Config::Set(std::string_view name, std::string_view text) {
  EnsureParser();
  return flags_->Set(name, text);
}

Flag* Config::Lookup(std::string_view name) {
  EnsureParser();
  return flags_->Lookup(name);
}

void Config::Visit(const std::function<void(Flag&)>& fn) {
  EnsureParser();
  flags_->Visit(fn);
}

void Config::VisitAll(const std::function<void(Flag&)>& fn) {
  EnsureParser();
  flags_->VisitAll(fn);
}

FlagSet& Config::Flags() {
  EnsureParser();
  return *flags_;
}

bool Config::IsHidden(const std::string& name) const {
  return std::find(hidden_.begin(), hidden_.end(), name) != hidden_.end();
}

// The help and the report only need the parser: they leave the record of
// sources alone, so a report taken after Parse does not lose it.
std::string Config::UsageText(bool show_hidden) {
  EnsureParser();
  std::string out = base::Sprintf("%s is %s\n\n", Name, Synopsis);
  flags_->VisitAll([&](Flag& f) {
    if (!show_hidden && IsHidden(f.Name)) return;
    std::string head = base::Sprintf("  -%s=%q", f.Name, f.DefValue);
    // Counted in code points because the width in the format is too. `  -version="false"` has 18
    // and is padded to 30; a longer head takes its own line and the description starts beneath it
    // at the same column.
    if (base::RuneCount(head) <= kUsageColumn) {
      out += base::Sprintf("%-30s", head);
    } else {
      out += head + "\n" + std::string(kUsageColumn, ' ');
    }
    out += " " + f.Usage + "\n";
  });
  // 6 characters and 25 blanks put the heading at column 31, where the rows below, 3 + 27 + 1
  // wide, start their values. The rule of 44 dashes ends with the heading: 31 + 13.
  out += "\n  Flag" + std::string(25, ' ') + "Current value\n" + std::string(44, '-') + "\n";
  flags_->VisitAll([&](Flag& f) {
    if (!show_hidden && IsHidden(f.Name)) return;
    // The placeholder is chosen before formatting, so the current value of a sensitive option does
    // not enter this list.
    std::string value = sensitive_.count(f.Name) ? std::string("<sensitive>") : f.value->String();
    out += base::Sprintf("  -%-27s %q\n", f.Name, value);
  });
  return out;
}

void Config::Usage(bool show_hidden) { WriteStdout(UsageText(show_hidden)); }

// Collects everything as encoded name and value pairs first, then lays them out in one of two
// ways, so both layouts carry the same members in the same order. An empty synopsis is left out
// altogether.
std::string Config::Report(bool with_hidden, bool indent, bool scope) {
  EnsureParser();
  Members top = {{"name", JsonString(Name)}, {"version", JsonString(Version.String())}};
  if (!Synopsis.empty()) top.emplace_back("synopsis", JsonString(Synopsis));
  top.emplace_back("buildVersion", JsonString(BuildVersion));

  std::vector<Members> options;
  flags_->VisitAll([&](Flag& f) {
    bool hidden = IsHidden(f.Name);
    if (!with_hidden && hidden) return;
    Members m = {{"name", JsonString(f.Name)}, {"description", JsonString(f.Usage)}, {"default", JsonString(f.DefValue)}};
    if (scope) m.emplace_back("scope", JsonString(hidden ? "hidden" : "public"));
    options.push_back(std::move(m));
  });

  std::string out;
  if (!indent) {
    out = "{";
    // The comma after every member is valid because "options" always follows.
    for (const auto& [k, v] : top) out += JsonString(k) + ":" + v + ",";
    out += "\"options\":[";
    for (size_t i = 0; i < options.size(); ++i) {
      if (i) out += ',';
      AppendObject(out, options[i], false, "");
    }
    out += "]}";
    return out;
  }
  out = "{\n";
  for (const auto& [k, v] : top) out += "  " + JsonString(k) + ": " + v + ",\n";
  // Handled apart so that an empty list stays on one line as [].
  if (options.empty()) {
    out += "  \"options\": []\n}";
    return out;
  }
  out += "  \"options\": [\n";
  for (size_t i = 0; i < options.size(); ++i) {
    out += "    ";
    AppendObject(out, options[i], true, "    ");
    out += i + 1 < options.size() ? ",\n" : "\n";
  }
  out += "  ]\n}";
  return out;
}

// with_hidden also serves as scope: telling hidden from public only matters when both can appear.
std::string Config::UsageJSONText(bool with_hidden, bool indent) {
  return Report(with_hidden, indent, with_hidden) + "\n";
}

void Config::UsageJSON(bool with_hidden, bool indent) { WriteStdout(UsageJSONText(with_hidden, indent)); }

// Compact form with hidden options and their scope, and without the final newline UsageJSONText
// adds.
base::Result<std::string> Config::MarshalJSON() { return Report(true, false, true); }

// A sensitive option keeps its real value here and is only flagged, so whoever prints the result
// has to mask it. An option with no entry in sources_ keeps the default Source.
CurrentOptions Config::CurrentConfig() {
  EnsureParser();
  CurrentOptions out;
  flags_->VisitAll([&](Flag& f) {
    CurrentOption o;
    o.Value = f.value->String();
    auto s = sources_.find(f.Name);
    if (s != sources_.end()) o.Source = s->second;
    o.Sensitive = sensitive_.count(f.Name) > 0;
    out.emplace(f.Name, std::move(o));
  });
  return out;
}

}  // namespace zq::config
