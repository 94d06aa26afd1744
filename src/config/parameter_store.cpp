/*
 * Reads option values from a paged parameter store into a map from option name to text.
 * NewAwsParameterStore loads the AWS configuration and wraps a client behind the ParameterStore
 * interface, one request per page. ReadParameterStore works on that interface alone: it walks the
 * prefixes in order, follows the page tokens and strips the path from each name.
 */
#include "config/parameter_store.h"

#include <set>

#include "base/text.h"
#include "platform/aws/config.h"
#include "platform/aws/ssm.h"

namespace zq::config {
namespace {

class AwsParameterStore : public ParameterStore {
 public:
  explicit AwsParameterStore(std::shared_ptr<platform::aws::Config> cfg) : ssm_(std::move(cfg)) {}

  base::Result<StorePage> GetParametersByPath(const std::string& path, const std::string& next_token) override {
    platform::aws::GetParametersByPathInput in;
    in.Path = path;
    in.Recursive = false;
    in.WithDecryption = true;
    in.NextToken = next_token;
    auto out = ssm_.GetParametersByPath(in);
    if (!out.ok()) return out.error();
    StorePage page;
    page.NextToken = out->NextToken;
    for (auto& p : out->Parameters) page.Parameters.push_back({std::move(p.Name), std::move(p.Value)});
    return page;
  }

 private:
  platform::aws::SsmClient ssm_;
};

}  // namespace

base::Result<std::unique_ptr<ParameterStore>> NewAwsParameterStore() {
  auto cfg = platform::aws::LoadDefaultConfig();
  if (!cfg.ok()) return cfg.error();
  return std::unique_ptr<ParameterStore>(std::make_unique<AwsParameterStore>(*cfg));
}

// An error on a later page or path drops what was read before it; no partial map is returned.
base::Result<std::map<std::string, std::string>> ReadParameterStore(ParameterStore& store,
                                                                    std::string_view prefixes) {
  std::map<std::string, std::string> values;
  for (std::string path : base::Split(prefixes, ",")) {
    // "/a/b," must not read the whole store's root.
    if (path.empty()) continue;
    // The slash keeps "/zq/prod" from matching "/zq/production/x", and makes "/zq/prod/api-token"
    // come out as "api-token" rather than "/api-token".
    if (!path.ends_with("/")) path += '/';
    std::set<std::string> sent;
    std::string token;
    for (;;) {
      auto page = store.GetParametersByPath(path, token);
      if (!page.ok()) return page.error();
      for (auto& p : page->Parameters) {
        // A name equal to the path would leave an empty option name.
        if (p.Name.size() <= path.size() || !p.Name.starts_with(path)) continue;
        // emplace keeps an existing entry, which is what makes earlier prefixes win over later
        // ones.
        values.emplace(p.Name.substr(path.size()), std::move(p.Value));
      }
      // A token seen before would only lead round the same pages again.
      if (page->NextToken.empty() || !sent.insert(page->NextToken).second) break;
      token = page->NextToken;
    }
  }
  return values;
}

}  // namespace zq::config
