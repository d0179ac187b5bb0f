// The answers of the task store's writes, declared for json/describe.hpp so the method reference can
// say what each text holds. task.cpp writes them by hand (task_upsert_outcome_to_json,
// task_claim_result_json), so these declarations only describe what those writers give
// (WrittenOnly): the upsert's outcome first and the task as its record is written, the claim's
// members in bytewise name order. Only the shape declarations beside the methods include this header.
#pragma once

#include <string>
#include <type_traits>

#include "json/describe.hpp"
#include "json/record.hpp"
#include "store/common/claim_result_shapes.hpp"
#include "tasks/task.hpp"

namespace quarn::tasks::shapes {

struct TaskClaimResult {
  ClaimOutcome outcome = ClaimOutcome::Stored;
  Task task;
};

}  // namespace quarn::tasks::shapes

template <>
struct quarn::json::TypeWording<quarn::tasks::UpsertKind> {
  static std::string text(ShapeSet&) {
    using quarn::tasks::UpsertKind;
    return quarn::json::vocabulary_wording(UpsertKind::Stored, UpsertKind::AlreadyExists, [](UpsertKind k) {
      return k == UpsertKind::Stored ? "stored" : "already_exists";
    });
  }
};

template <>
struct quarn::json::Describe<quarn::tasks::TaskUpsertOutcome> {
  using T = quarn::tasks::TaskUpsertOutcome;
  static constexpr auto def =
      json::record<T>("TaskUpsertOutcome", json::field("outcome", &T::kind), json::field("task", &T::task));
};
template <>
struct quarn::json::WrittenOnly<quarn::tasks::TaskUpsertOutcome> : std::true_type {};

template <>
struct quarn::json::Describe<quarn::tasks::shapes::TaskClaimResult> {
  using T = quarn::tasks::shapes::TaskClaimResult;
  static constexpr auto def =
      json::record<T>("TaskClaimResult", json::field("outcome", &T::outcome), json::field("task", &T::task));
};
template <>
struct quarn::json::WrittenOnly<quarn::tasks::shapes::TaskClaimResult> : std::true_type {};

template <>
struct quarn::json::WrittenOnly<quarn::tasks::TaskListPage> : std::true_type {};
