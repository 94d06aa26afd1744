// The options that every database agent built on the framework shares.
// Each lives in one variable of this namespace, named after the option in
// lower camel case (`max-digest-length` is maxDigestLength); `ConfigInit`
// registers them and the option sources fill them. Written on the start-up
// thread before any task starts; read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "config/config.h"
#include "config/value.h"

namespace zq::agents::metricagent {

// The service's public API address, the default of `api-uri`.
inline constexpr std::string_view kDefaultApiUri = "https://api.kavrimot.com/api";

extern std::string credentialsFile;  // "%h" and "%t" expanded by ConfigInit
extern bool aggrBinProto;
extern int64_t sampleBatchSize;
extern base::Duration faultDuration;
extern base::Duration faultInterlude;
extern double robustRate;
extern base::Duration robustTimeout;
extern config::StringSlice aggrUri;  // "{RUNDIR}" replaced by ConfigInit
extern std::string binding;          // without a namespace prefix after ConfigInit
extern std::string proxyUri;
extern std::string apiUri;
extern bool overrideOsCerts;
extern bool skipCerts;
extern std::string apiToken;
extern int64_t queryObfuscation;
extern int64_t maxDigestLength;  // clamped by ConfigInit
extern std::string logDir;
extern std::string logType;
extern int64_t logMaxSize;
extern int64_t logMaxBackups;
extern std::string profiling;
extern bool fetchConfig;
extern std::string lockDir;
extern std::string pidDir;
extern std::string runDir;
extern base::Duration eventResendPeriod;
extern int64_t maxQuerySlots;
extern std::string stripColumnsRegexp;
extern std::string stripColumnsRegexpInsert;
extern std::string stripColumnsRegexpSelect;
extern std::string stripColumnsRegexpUpdate;
extern std::string digestProtectRegexp;
extern int64_t topTableLimit;
extern int64_t topSchemaLimit;
extern bool disableSampling;
extern bool dynSampleText;
extern std::string queryWhitelistPattern;
extern std::string queryBlacklistPattern;
extern bool disableSamplingText;
extern std::string securityGateway;
extern std::string queryCommentPattern;
extern std::string sampleTextWhitelist;
extern config::StringSlice hostTags;
extern std::string tagsSyncMode;

// Puts the 14 hidden names on the registry's hidden list (`dry-run`, which
// the query side registers, among them); registers the 44 options in their
// order, `api-token` marked sensitive. ConfigInit calls both.
void HideOptions(config::Config& cfg);
void RegisterOptions(config::Config& cfg);

// For tests: the list options back to their defaults (the others take their
// defaults again when registered).
void ResetOptionsForTest();

}  // namespace zq::agents::metricagent
