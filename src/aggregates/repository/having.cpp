/*
 * Builds the HAVING clause that narrows grouped traces by task class and fragility. The public
 * function joins one parenthesised predicate per class with OR, and those predicates are put
 * together from two small text helpers, a prefix test and a substring test. The dialect supplies
 * the task id expression, the substring function and the fragile test as text.
 */
#include <string>

#include "aggregates/repository/steps.hpp"
#include "util/gcc12_false_positive.hpp"

namespace quarn::aggregates::repository {

namespace {

// "substr(t, 1, n) = 'prefix'": a prefix test that is case-sensitive on both dialects (SQLite's
// LIKE is not) and needs no escaping.
std::string prefix(std::string_view task, std::string_view p) {
  // For "qa_" this gives substr(t, 1, 3) = 'qa_'. The size is in bytes, which equals characters
  // because the prefixes passed are ASCII, and none of them holds a quote.
  std::string s = "substr(";
  s += task;
  s += ", 1, " + std::to_string(p.size()) + ") = '";
  s += p;
  s += "'";
  return s;
}

std::string wakeup(std::string_view task, std::string_view contains, std::string_view cmp) {
  std::string s(contains);
  s += "(";
  s += task;
  s += ", 'wakeup') ";
  s += cmp;
  return s;
}

// The classes are not all disjoint: a task id "qa_wakeup" satisfies both QaEval and WakeupRitual,
// while "discord_wakeup" satisfies WakeupRitual but neither Discord nor Other.
std::string class_predicate(TaskClass c, std::string_view t, std::string_view contains) {
  switch (c) {
    case TaskClass::QaEval: return prefix(t, "qa_") + " OR " + prefix(t, "qa-eval");
    case TaskClass::Discord: return prefix(t, "discord_") + " AND " + wakeup(t, contains, "= 0");
    case TaskClass::RealUserDiscord: return prefix(t, "real_user_discord_");
    case TaskClass::RealUserCli: return prefix(t, "real_user_cli_");
    case TaskClass::RealUserApi: return prefix(t, "real_user_api_");
    case TaskClass::WakeupRitual: return wakeup(t, contains, "> 0") + " AND NOT (" + prefix(t, "real_user_") + ")";
    case TaskClass::Other: {
      std::string s(t);
      s += " IS NOT NULL";
      for (std::string_view p : {"qa_", "qa-eval", "real_user_discord_", "real_user_cli_", "real_user_api_", "discord_"})
        s += " AND NOT (" + prefix(t, p) + ")";
      s += " AND " + wakeup(t, contains, "= 0");
      return s;
    }
  }
  // Reached only by a value outside the enumeration, whose term then matches no trace.
  return "FALSE";
}

}  // namespace

QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // "(" + predicate + ")"
std::string repository_having(const RepositoryFilter& f, std::string_view task, std::string_view contains,
                              std::string_view fragile) {
  std::string items;
  if (!f.task_classes.empty()) {
    items += "(";
    for (std::size_t i = 0; i < f.task_classes.size(); ++i) {
      if (i) items += " OR ";
      // The parentheses keep a predicate's own OR and AND from mixing with the joins around it.
      items += "(" + class_predicate(f.task_classes[i], task, contains) + ")";
    }
    items += ")";
  }
  if (f.fragility_only) {
    if (!items.empty()) items += " AND ";
    items += fragile;
  }
  return items.empty() ? std::string() : "HAVING " + items;
}
QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END

}  // namespace quarn::aggregates::repository
