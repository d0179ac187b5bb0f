// The shadow check's stop: a mismatch names the path and both answers and ends the process; the
// same answers go on.
#include <gtest/gtest.h>

#include <string>

#include "util/shadow.hpp"

namespace quarn::shadow {
namespace {

TEST(ShadowCheck, AMismatchStopsTheProcessNamingBothAnswers) {
  EXPECT_DEATH(expect_same("parse_uuid (kept spelling)", "fast\x01", "general"),
               "shadow check failed: parse_uuid \\(kept spelling\\): the fast path's answer differs from the general "
               "path's.*fast: +fast\\\\x01.*general: general");
  const std::string long_answer(1000, 'a');
  EXPECT_DEATH(mismatch("p", long_answer, ""), "\\.\\.\\. \\(1000 bytes\\)");
}

TEST(ShadowCheck, TheSameAnswersGoOn) {
  expect_same("p", "answer", "answer");
  expect_same("p", "", "");
  SUCCEED();
}

}  // namespace
}  // namespace quarn::shadow
