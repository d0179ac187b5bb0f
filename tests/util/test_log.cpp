#include <gtest/gtest.h>

#include "util/log.hpp"

namespace quarn::log {
namespace {

TEST(Log, NothingIsEnabledWithoutASink) {
  set_sink(nullptr);
  EXPECT_FALSE(enabled(Level::Error, kEngine));
  error(kEngine, "dropped");  // must not crash or allocate a sink
}

TEST(Log, CaptureKeepsLevelTargetMessageAndFields) {
  ScopedCapture capture(Level::Info);
  warn(kBinding, "read error", {Field("error", "backend: down"), Field("kind", "read_backend"), Field("n", 3),
                                Field("ok", true), Field("ratio", 0.25)});
  debug(kBinding, "filtered out by level");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].target, "quarn_dizoziz::ffi");
  EXPECT_EQ(events[0].message, "read error");
  ASSERT_NE(events[0].field("kind"), nullptr);
  EXPECT_EQ(*events[0].field("kind"), "read_backend");
  EXPECT_EQ(*events[0].field("n"), "3");
  EXPECT_EQ(*events[0].field("ok"), "true");
  EXPECT_EQ(*events[0].field("ratio"), "0.25");
  EXPECT_EQ(events[0].field("missing"), nullptr);
}

TEST(Log, ScopedCaptureRestoresThePreviousSink) {
  ScopedCapture outer;
  {
    ScopedCapture inner;
    info(kEngine, "inner");
    EXPECT_EQ(inner.events().size(), 1u);
  }
  info(kEngine, "outer");
  ASSERT_EQ(outer.events().size(), 1u);
  EXPECT_EQ(outer.events()[0].message, "outer");
}

}  // namespace
}  // namespace quarn::log
