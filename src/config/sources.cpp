// The layered reading of option values: Parse and the later pushes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "config/config.h"

extern char** environ;

namespace zq::config {
namespace {

constexpr char kSourceCmdline[] = "cmdline";
constexpr char kSourceArgs[] = "args";
constexpr char kSourceEnviron[] = "environ";
constexpr char kSourceCfgfile[] = "cfgfile";
constexpr char kSourceParameterStore[] = "awsps";

// The process's arguments after the program name.
std::vector<std::string> ProcessArgs() {
  // If this cannot be read, the text stays empty and the result is an empty list.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  std::vector<std::string> args;
  size_t start = 0;
  // Each argument ends in a NUL, so "prog\0-a\0\0" splits into "prog", "-a" and "": empty
  // arguments are kept and the final NUL adds none.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
[[noreturn]] void PrintAndExit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::exit(0);
}

// nlohmann's messages begin with "[json.exception.parse_error.101] ".
std::string DecoderMessage(const std::string& what) {
  if (what.starts_with("[")) {
    size_t close = what.find("] ");
    if (close != std::string::npos) return what.substr(close + 2);
  }
  return what;
}

}  // namespace

// Turns a JSON value into the text an option's Set takes. Arrays and objects recurse: [1,"a"]
// becomes "[1 a]" and {"a":1} becomes "map[a:1]". ReadConfigFile skips a null at the top level, so
// "<nil>" can come from there only inside an array or object.
std::string JsonValueText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      // Whole numbers go to integer options as integers, not as 2e+06.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
        return std::to_string(static_cast<int64_t>(d));
      }
      return base::FormatFloat(d, 'g', -1);
    }
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::array: {
      std::vector<std::string> parts;
      for (const auto& e : v) parts.push_back(JsonValueText(e));
      return "[" + base::Join(parts, " ") + "]";
    }
    case nlohmann::json::value_t::object: {
      std::vector<std::string> parts;
      for (const auto& [k, e] : v.items()) parts.push_back(k + ":" + JsonValueText(e));
      return "map[" + base::Join(parts, " ") + "]";
    }
    default:
      return v.dump();
  }
}

// With EnvPrefix "ZQ", the entry "ZQ_MAX_DB_CONNS=5" becomes "max-db-conns" with the value "5".
// Names are lower-cased, so two entries may meet in one name; the later one then wins.
std::map<std::string, std::string> Config::Normalize(const std::vector<std::string>& entries) const {
  std::map<std::string, std::string> out;
  std::string prefix = EnvPrefix + "_";
  for (const auto& e : entries) {
    if (!e.starts_with(prefix)) continue;
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq < prefix.size()) continue;
    std::string name = base::ToLower(base::ReplaceAll(e.substr(prefix.size(), eq - prefix.size()), "_", "-"));
    out[name] = e.substr(eq + 1);
  }
  return out;
}

// Sets the options that have no mark yet. A successful Set marks the option, so a later call for a
// weaker source leaves it alone. A bad value does not stop the loop: the rest are still applied
// and the last error, in name order, is returned for the caller to act on or ignore.
base::Error Config::FillUnset(const std::string& source, const std::map<std::string, std::string>& values) {
  base::Error last;
  for (const auto& [name, text] : values) {
    if (flags_->IsSet(name)) continue;
    if (base::Error err = flags_->Set(name, text); err) {
      last = err;
      continue;
    }
    sources_[name] = source;
  }
  return last;
}

// Stores what each selected bundle expands to under the source that selected it. The mark is
// checked because a bundle keeps its selection from an earlier source after the marks are cleared,
// and `counted` credits a bundle to the first, strongest source that selects it. If two bundles of
// one source give the same option, the later bundle in name order wins.
void Config::RecordPresets(const std::string& source, std::set<std::string>& counted) {
  flags_->VisitAll([&](Flag& f) {
    auto* b = dynamic_cast<Bundle*>(f.value);
    if (b == nullptr || !flags_->IsSet(f.Name) || counted.count(f.Name)) return;
    counted.insert(f.Name);
    for (auto& [k, v] : b->Expansion()) presets_[source][k] = v;
  });
}

base::Error Config::ReadConfigFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Default files may be missing; one named on purpose must be there.
    if (flags_->IsSet("config-file")) return base::Errorf("open %s: %s", path, std::strerror(errno));
    return {};
  }
  // A file that opens but cannot be read (a directory, say) is skipped.
  std::string text;
  bool read_failed = false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_failed = true;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Text read before the failure is dropped as well, so half a file is never parsed.
  if (read_failed) return {};

  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("%s: invalid JSON: %s", path, DecoderMessage(e.what()));
  }
  if (!doc.is_object()) return base::Errorf("%s: the configuration is not a JSON object", path);

  for (const auto& [key, value] : doc.items()) {
    // Because set options are skipped, the first file in the list that gives an option wins over
    // later ones.
    if (flags_->IsSet(key)) continue;
    // null says nothing: the option stays unset for lower sources.
    if (value.is_null()) continue;
    base::Error err = flags_->Set(key, JsonValueText(value));
    if (err) {
      // A key without a matching option is ignored, but a value its option rejects ends the read;
      // keys applied before it stay set.
      if (err.text().find("no such flag") != std::string::npos) continue;
      return err;
    }
    sources_[key] = kSourceCfgfile;
  }
  return {};
}

base::Error Config::ReadConfigFiles() {
  // The copy fixes the list for this read, so a changed config-file value does not alter which
  // files the loop visits.
  std::string list = ConfigFile;  // a file may change config-file itself
  for (const std::string& path : base::Split(list, ",")) {
    if (path.empty()) continue;
    if (base::Error err = ReadConfigFile(path); err) return err;
  }
  return {};
}

base::Error Config::Parse() { return ParseFrom(ProcessArgs(), kSourceCmdline); }

base::Error Config::Parse(const std::vector<std::string>& args) { return ParseFrom(args, kSourceArgs); }

// Runs two passes. The first reads arguments, environment and config files, clearing the marks in
// between, to learn which bundle each source selects. The second applies values from the strongest
// source to the weakest: arguments over their presets, environment, its presets, config files,
// their presets, then the parameter store. FillUnset and ReadConfigFile skip marked options, so
// the order of these calls is the precedence, and moving one changes which value wins.
base::Error Config::ParseFrom(const std::vector<std::string>& args, const std::string& source) {
  Init();
  if (EnvPrefix.find('=') != std::string::npos) return base::Error("invalid character in environment prefix: '='");
  const std::map<std::string, std::string> env = Normalize(ProcessEnviron());

  // First pass: which presets each source gives. Values written here are
  // written again below from their proper source.
  {
    std::set<std::string> saved_marks = flags_->marks();
    std::string saved_config_file = ConfigFile;
    std::map<std::string, std::string> saved_sources = sources_;
    // Puts back the marks, the file list and the recorded sources, but not the option values.
    // Without the old marks, the second pass would take options as set, or unset, wrongly.
    auto restore = [&] {
      flags_->set_marks(saved_marks);
      ConfigFile = saved_config_file;
      sources_ = saved_sources;
    };
    std::set<std::string> counted;
    if (base::Error err = flags_->Parse(args); err) {
      restore();
      return err;
    }
    RecordPresets(source, counted);
    flags_->ClearMarks();
    FillUnset(kSourceEnviron, env);
    RecordPresets(kSourceEnviron, counted);
    flags_->ClearMarks();
    if (!ConfigFile.empty()) {
      if (base::Error err = ReadConfigFiles(); err) {
        restore();
        return err;
      }
      RecordPresets(kSourceCfgfile, counted);
      flags_->ClearMarks();
    }
    restore();
  }

  // Keeps the store once made, so the call further down returns at once unless the prefix has
  // become non-empty since. The early call reports a store failure before the second pass applies
  // anything.
  auto make_store = [&]() -> base::Error {
    if (store_) return {};
    auto made = store_factory_ ? store_factory_() : NewAwsParameterStore();
    if (!made.ok()) return made.error();
    if (!*made) return base::Error("failed to create ssm client");
    store_ = std::move(*made);
    return {};
  };
  if (!ParameterStorePrefix.empty()) {
    if (base::Error err = make_store(); err) return err;
  }

  // The command line's presets, then the command line itself over them.
  if (base::Error err = FillUnset(source, presets_[source]); err) return err;
  // Parse does not tell which options it changed, so the texts before and after are compared. An
  // option whose text stays the same keeps its recorded source.
  std::map<std::string, std::string> before;
  flags_->Visit([&](Flag& f) { before[f.Name] = f.value->String(); });
  if (base::Error err = flags_->Parse(args); err) return err;
  flags_->Visit([&](Flag& f) {
    auto it = before.find(f.Name);
    if (f.value->String() != (it == before.end() ? std::string() : it->second)) sources_[f.Name] = source;
  });

  if (version_) PrintAndExit(base::Sprintf("%s version %v\n", Name, Version));
  if (build_version_) PrintAndExit(BuildVersion + "\n");

  // Here the order is reversed from the command line, since FillUnset never overwrites: direct
  // values must come before the presets to win. Errors in direct environment values are ignored,
  // those in presets are returned.
  FillUnset(kSourceEnviron, env);
  if (base::Error err = FillUnset(kSourceEnviron, presets_[kSourceEnviron]); err) return err;

  if (!ConfigFile.empty()) {
    if (base::Error err = ReadConfigFiles(); err) return err;
    if (base::Error err = FillUnset(kSourceCfgfile, presets_[kSourceCfgfile]); err) return err;
  }

  if (!ParameterStorePrefix.empty()) {
    if (base::Error err = make_store(); err) return err;
    auto values = ReadParameterStore(*store_, ParameterStorePrefix);
    if (!values.ok()) return values.error();
    // A failed request ends Parse, but a single value that its option rejects is ignored.
    FillUnset(kSourceParameterStore, *values);
  }

  // Help comes after the sources have been read, so an error returned by one of them ends Parse
  // before help is printed.
  if (help_json_) PrintAndExit(UsageJSONText(false, false));
  if (help_) PrintAndExit(UsageText(false));
  return {};
}

// Applies values pushed after parsing, and only to options that are still unset. Names without a
// declared option are dropped, and rejected values are ignored.
void Config::SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values) {
  EnsureParser();
  std::map<std::string, std::string> plain;
  std::map<std::string, std::string> expansions;
  flags_->VisitAll([&](Flag& f) {
    auto it = values.find(f.Name);
    if (it == values.end()) return;
    if (auto* b = dynamic_cast<Bundle*>(f.value)) {
      // A bundle takes a pushed preset only while none is selected. Set is called on the value
      // object itself, so the bundle option gets no mark or source here.
      if (!b->selected().empty() || !b->Valid(it->second)) return;
      b->Set(it->second);
      for (auto& [k, v] : b->Expansion()) expansions[k] = v;
      return;
    }
    plain[f.Name] = it->second;
  });
  // Direct values go first so that they win over what a bundle in the same push expands to.
  FillUnset(std::string(source), plain);
  FillUnset(std::string(source), expansions);
}

}  // namespace zq::config
