/*
 * Drives the optimizer with models whose coverage and squared error are constants, so the right
 * choice can be read off the numbers in each case. Make builds the models from a list of pairs,
 * Feed supplies enough observations to get past warm-up, and the result of Select is compared by
 * address with an entry of Models() or with one of the fixed errors. A shared vector of seen
 * values shows the feeding order.
 */
#include "afd/model/optimizer/optimizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace zq::afd::model::optimizer {
namespace {

// A model with a fixed coverage and error that counts its updates.
class FixedModel final : public Model {
 public:
  FixedModel(double coverage, double error, std::vector<double>* seen = nullptr)
      : coverage_(coverage), error_(error), seen_(seen) {}
  double Coverage() const override { return coverage_; }
  double Mean() const override { return 0; }
  interval::Interval PredictionInterval() const override { return {0, 0}; }
  double SquareError() const override { return error_; }
  void Update(double x) override {
    if (seen_) seen_->push_back(x);
  }
  std::string String() const override { return ""; }

 private:
  double coverage_;
  double error_;
  std::vector<double>* seen_;
};

struct Spec {
  double coverage;
  double error;
};

// Optimizer cannot be copied, so the return relies on the object being built directly in the
// caller's variable.
Optimizer Make(std::initializer_list<Spec> specs, double threshold = 0.8) {
  std::vector<std::unique_ptr<Model>> models;
  for (const Spec& s : specs) models.push_back(std::make_unique<FixedModel>(s.coverage, s.error));
  return Optimizer(threshold, std::move(models));
}

void Feed(Optimizer& o, int n) {
  for (int i = 0; i < n; ++i) o.Update(i);
}

TEST(Optimizer, WarmsUpForThirtyObservations) {
  Optimizer o = Make({{0.9, 1}});
  Feed(o, 30);
  Selected s = o.Select();
  EXPECT_EQ(s.error, &ErrWarmingUp());
  EXPECT_EQ(s.error->text(), "optimizer: warming up");
  // The 31st observation ends the warm-up; 30 are still too few.
  o.Update(0);
  s = o.Select();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.model, o.Models()[0].get());
}

TEST(Optimizer, PicksTheCandidateWithTheSmallestError) {
  struct Case {
    const char* name;
    std::initializer_list<Spec> models;
    int want;  // index, or -1 for "all models unsuitable"
  };
  // The NAN rows rest on comparisons with NaN being false: 1 < NaN does not unseat the first
  // model, and NaN > 0.8 does not make a candidate.
  const Case cases[] = {
      {"smallest error wins", {{0.9, 5}, {0.9, 3}, {0.95, 4}}, 1},
      {"equal errors keep the first", {{0.9, 3}, {0.85, 3}}, 0},
      {"coverage equal to the threshold is no candidate", {{0.8, 1}, {0.81, 9}}, 1},
      {"an undefined first error keeps the first", {{0.9, NAN}, {0.9, 1}}, 0},
      {"an undefined later error never wins", {{0.9, 2}, {0.9, NAN}}, 0},
      {"undefined coverage is no candidate", {{NAN, 1}, {0.9, 2}}, 1},
      {"none above the threshold", {{0.8, 1}, {0.5, 1}}, -1},
  };
  for (const Case& c : cases) {
    Optimizer o = Make(c.models);
    Feed(o, 31);
    Selected s = o.Select();
    if (c.want < 0) {
      EXPECT_EQ(s.error, &ErrAllUnsuitable()) << c.name;
      EXPECT_EQ(s.model, nullptr) << c.name;
    } else {
      ASSERT_TRUE(s.ok()) << c.name;
      EXPECT_EQ(s.model, o.Models()[c.want].get()) << c.name;
    }
  }
}

TEST(Optimizer, FeedsEveryModelInOrder) {
  std::vector<double> seen;
  std::vector<std::unique_ptr<Model>> models;
  models.push_back(std::make_unique<FixedModel>(0, 0, &seen));
  models.push_back(std::make_unique<FixedModel>(0, 0, &seen));
  Optimizer o(0.8, std::move(models));
  o.Update(1);
  o.Update(2);
  // Each value reaches both models before the next one; feeding model by model would give 1, 2, 1,
  // 2.
  EXPECT_EQ(seen, (std::vector<double>{1, 1, 2, 2}));
  EXPECT_EQ(o.Observed(), 2u);
}

}  // namespace
}  // namespace zq::afd::model::optimizer
