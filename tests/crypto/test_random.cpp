/*
 * Checks the random source and the health tests that guard it. Handmade samples trip the two
 * statistical tests one at a time, and a forced failure then shows that plain draws and key
 * generation are refused. That failure is shared state that lasts until it is reset.
 */
#include <gtest/gtest.h>

#include "quarn/crypto/ml_kem.hpp"
#include "quarn/crypto/random.hpp"
#include "quarn/crypto/x25519.hpp"

using namespace quarn::crypto;

namespace {

TEST(Random, DrawsDiffer) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // A draw of zero bytes succeeds and is empty.
  EXPECT_TRUE(random_bytes(0)->empty());
  EXPECT_EQ(random_bytes(100000)->size(), 100000u);
  EXPECT_TRUE(rng_healthy());
}

TEST(Random, HealthTestPassesOsSample) {
  auto sample = random_bytes(kRngHealthSampleBytes);
  ASSERT_TRUE(sample);
  EXPECT_EQ(rng_health_test(*sample), std::nullopt);
}

TEST(Random, RepetitionCountTestCatchesRuns) {
  Bytes sample(kRngHealthSampleBytes);
  // The step 151 is odd, so neighbouring bytes differ and the sample passes until a run is planted
  // in it.
  for (std::size_t i = 0; i < sample.size(); ++i) sample[i] = static_cast<std::uint8_t>(i * 151 + 7);
  EXPECT_EQ(rng_health_test(sample), std::nullopt);
  for (std::size_t i = 100; i < 100 + kRctCutoff; ++i) sample[i] = 0x42;
  auto reason = rng_health_test(sample);
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, "repetition count test: 6 equal bytes (0x42) at offset 100");
  // One byte fewer than the cut-off passes.
  sample[100] = 0x41;
  EXPECT_EQ(rng_health_test(sample), std::nullopt);
}

TEST(Random, AdaptiveProportionTestCatchesBias) {
  Bytes sample(kRngHealthSampleBytes);
  // Odd positions take odd values, so zero fills exactly half of a 512-byte window, 256 bytes, and
  // no two neighbours match. The repetition test therefore stays quiet.
  for (std::size_t i = 0; i < sample.size(); ++i) sample[i] = static_cast<std::uint8_t>(i % 2 == 0 ? 0x00 : i);
  auto reason = rng_health_test(sample);
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, "adaptive proportion test: byte 0x00 seen 256 times in a window of 512 at offset 0");
  // An empty sample yields a failure reason, so no data never counts as healthy.
  EXPECT_TRUE(rng_health_test(Bytes{}));
}

TEST(Random, FailedHealthCheckRefusesEveryDraw) {
  // The reset at the end must run before other code draws in this process.
  detail::rng_force_health_failure("test");
  auto r = random_bytes(16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CryptoErrorKind::RngHealth);
  EXPECT_EQ(r.error().message,
            "RNG health-check failed: OS RNG failed the SP 800-90B startup health-check; refusing to draw");
  auto x = x25519_generate();
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().message,
            "RNG health-check failed: OS RNG failed the SP 800-90B startup health-check; refusing X25519 keygen");
  auto k = ml_kem_768_generate();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message,
            "RNG health-check failed: OS RNG failed the SP 800-90B startup health-check; refusing ML-KEM "
            "keygen/encaps");
  detail::rng_reset_health_state();
  EXPECT_TRUE(random_bytes(16));
}

}  // namespace
