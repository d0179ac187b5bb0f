// The bound forms of a hard-case event.
#include <gtest/gtest.h>

#include "fake_directory.hpp"
#include "federation/rules/hard_case_store.hpp"

namespace quarn::federation::rules {
namespace {

using testing::js;
using testing::ts;

// The default detail lists "b" before "a" on purpose: the expected text has them in key order,
// which shows that the row holds a canonical form and not the input text.
HardCaseEvent event(std::string_view at, std::string_view detail = R"({"b":1,"a":"x"})") {
  return HardCaseEvent{"id", "kind", std::nullopt, std::nullopt, js(detail), ts(at)};
}

TEST(HardCaseRow, TextForms) {
  auto whole = hard_case_row(event("2026-01-01T00:00:00Z"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->emitted_at_text, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(whole->detail_text, R"({"a":"x","b":1})");
  EXPECT_FALSE(whole->event.target_key_id);
  EXPECT_FALSE(whole->event.subject_key_id);
  EXPECT_EQ(hard_case_row(event("2026-01-01T00:00:00.001Z"))->emitted_at_text, "2026-01-01T00:00:00.001+00:00");
  EXPECT_EQ(hard_case_row(event("2026-01-01T00:00:00.000001Z"))->emitted_at_text,
            "2026-01-01T00:00:00.000001+00:00");
  // Below the microsecond is cut, as both backends keep it.
  auto ns = hard_case_row(event("2026-01-01T00:00:00.000000001Z"));
  EXPECT_EQ(ns->emitted_at_text, "2026-01-01T00:00:00+00:00");
  // The event inside the row is cut together with its text, so the two forms name the same instant
  // and cannot disagree when compared later.
  EXPECT_EQ(ns->event.emitted_at, ts("2026-01-01T00:00:00Z"));
}

TEST(HardCaseRow, NulRefused) {
  auto e = event("2026-01-01T00:00:00Z");
  // The explicit length keeps the NUL and the "x" behind it; without it the string would end at
  // "k" and nothing would be refused.
  e.target_key_id = std::string("k\0x", 3);
  auto r = hard_case_row(e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "federation_invalid_argument");
  auto d = event("2026-01-01T00:00:00Z", R"({"a":"\u0000"})");
  EXPECT_FALSE(hard_case_row(d));
}

}  // namespace
}  // namespace quarn::federation::rules
