// The trust-score threshold of the engine's replication configuration: the clamp, and the swap of
// the whole configuration under the slot's and the configuration's locks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/lifecycle.hpp"
#include "ffi/error_map.hpp"

namespace quarn::engine {
namespace {

// Checks how a trust threshold is clamped to the range 0 to 1 and how the engine's whole
// replication configuration is replaced. The first test works on a local value; the second sets
// the threshold through engine state that free functions reach without a handle, so it calls
// reset_engine at both ends.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(TrustThreshold, ClampKeepsEverythingElse) {
  ReplicationConfig base;
  base.storage_budget_bytes = 1234;
  base.decay_half_life_days = 7.5;
  // Each pair is the input and the value kept: 1.5 and infinity come down to 1.0, -0.25 and minus
  // infinity rise to 0.0.
  const std::pair<double, double> cases[] = {{0.5, 0.5}, {1.5, 1.0}, {-0.25, 0.0}, {kInf, 1.0},
                                             {-kInf, 0.0}, {-1.0, 0.0}, {1.0, 1.0}, {0.0, 0.0}};
  for (const auto& [in, want] : cases) {
    const ReplicationConfig next = with_trust_threshold(base, in);
    EXPECT_EQ(next.trust_threshold, want) << in;
    EXPECT_EQ(next.storage_budget_bytes, 1234u);
    EXPECT_EQ(next.decay_half_life_days, 7.5);
  }
  // EXPECT_EQ holds 0.0 and -0.0 equal, so only the sign bit shows that the clamp returns negative
  // zero unchanged.
  EXPECT_TRUE(std::signbit(with_trust_threshold(base, -0.0).trust_threshold));
}

TEST(TrustThreshold, SwapsTheSlotsConfiguration) {
  reset_engine();
  auto missing = set_trust_threshold(0.5);
  ASSERT_FALSE(missing);
  const auto missing_raised = ffi::engine_error_to_pyerr(missing.error());
  EXPECT_EQ(missing_raised.cls, ffi::PyExc::RuntimeError);
  EXPECT_EQ(missing_raised.message(), "engine cell missing");
  EXPECT_EQ(current_replication_config(), nullptr);

  EngineOptions options;
  options.dsn = "sqlite::memory:";
  options.signing_key_id = "k";
  options.replication_sweeper_enabled = false;
  options.max_cache_bytes = "1MB";
  auto engine = engine_construct(options);
  ASSERT_TRUE(engine) << engine.error().display();
  auto before = current_replication_config();
  ASSERT_NE(before, nullptr);
  const std::uint64_t budget = before->storage_budget_bytes;

  ASSERT_TRUE(set_trust_threshold(0.75));
  auto after = current_replication_config();
  EXPECT_EQ(after->trust_threshold, 0.75);
  EXPECT_EQ(after->storage_budget_bytes, budget);
  EXPECT_EQ(before->trust_threshold, 0.0);  // a holder of the old configuration keeps its values

  // NaN has no place in the range, so it is refused instead of clamped, and the 0.75 set before
  // stays in force.
  auto nan = set_trust_threshold(std::numeric_limits<double>::quiet_NaN());
  ASSERT_FALSE(nan);
  const auto nan_raised = ffi::engine_error_to_pyerr(nan.error());
  EXPECT_EQ(nan_raised.cls, ffi::PyExc::ValueError);
  EXPECT_NE(nan_raised.message().find("threshold"), std::string::npos);
  EXPECT_EQ(current_replication_config()->trust_threshold, 0.75);

  // Out of range is no error: 7 is accepted and kept as 1.0.
  ASSERT_TRUE(set_trust_threshold(7));
  EXPECT_EQ(current_replication_config()->trust_threshold, 1.0);
  reset_engine();
}

}  // namespace
}  // namespace quarn::engine
