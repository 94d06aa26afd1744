// The parameter store as an option source: option values kept under path
// prefixes of the AWS Systems Manager Parameter Store.
//
//   auto store = NewAwsParameterStore();            // default AWS configuration
//   auto values = ReadParameterStore(**store, "/zq/prod,/zq/common");
//   // /zq/prod/api-token -> values["api-token"]
//
// Values may be secrets; nothing here logs them. Used on the start-up thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace zq::config {

struct StoreParameter {
  std::string Name;
  std::string Value;
};

struct StorePage {
  std::vector<StoreParameter> Parameters;
  std::string NextToken;  // empty on the last page
};

// One page of the parameters directly under a path (not recursive), with
// encrypted values decrypted.
class ParameterStore {
 public:
  virtual ~ParameterStore() = default;
  virtual base::Result<StorePage> GetParametersByPath(const std::string& path, const std::string& next_token) = 0;
};

using ParameterStoreFactory = std::function<base::Result<std::unique_ptr<ParameterStore>>()>;

// The Systems Manager client made from the default AWS configuration and
// credential chain; fails when that configuration cannot be loaded.
base::Result<std::unique_ptr<ParameterStore>> NewAwsParameterStore();

// Reads every comma-separated path of `prefixes` in order ('/' appended when
// missing; blanks kept; empty items skipped), page after page until a reply
// has no next-page token or gives one already sent for this path. The option
// name is the parameter's name without the path; the first value found for
// a name wins. A failed request ends the read with its error.
base::Result<std::map<std::string, std::string>> ReadParameterStore(ParameterStore& store,
                                                                    std::string_view prefixes);

}  // namespace zq::config
