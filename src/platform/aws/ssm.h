// The Systems Manager Parameter Store operations the agent uses.
//
//   SsmClient ssm(cfg);
//   GetParametersByPathInput in;
//   in.Path = "/zq/prod/";
//   in.WithDecryption = true;
//   auto page = ssm.GetParametersByPath(in);   // one page; page->NextToken
//
// One call is one page; paging is the caller's loop. Parameter values may be
// secrets: nothing here logs them or puts them in error texts.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "platform/aws/config.h"

namespace zq::platform::aws {

struct Parameter {
  std::string Name;
  std::string Value;
  std::string Type;  // String, StringList, SecureString
  int64_t Version = 0;
};

struct GetParametersByPathInput {
  std::string Path;
  bool Recursive = false;
  bool WithDecryption = false;
  int MaxResults = 0;  // 0 leaves the service's default (10)
  std::string NextToken;
};

struct GetParametersByPathOutput {
  std::vector<Parameter> Parameters;
  std::string NextToken;  // empty on the last page
};

class SsmClient {
 public:
  explicit SsmClient(std::shared_ptr<Config> cfg);

  base::Result<GetParametersByPathOutput> GetParametersByPath(const GetParametersByPathInput& in);

  static const JsonService& Service();

 private:
  std::shared_ptr<Config> cfg_;
};

}  // namespace zq::platform::aws
