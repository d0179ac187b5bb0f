// The credits and expertise ledgers: the two update records the ledger methods read and the two
// row records they answer.
//
// Updates are read strictly (an object with every field, unknown keys skipped, a repeated key
// refused; or an array of the six values in order; nothing but white space after it). A number
// outside a double's range is refused by the reader, so a value is always finite.
//
// Entries are written compact with their members in declared order: a number keeps a decimal point
// (5.0), a missing contribution is null, times are RFC 3339 in UTC with "Z" and a fraction of 0,
// 3, 6 or 9 digits.
#pragma once

#include <optional>
#include <string>

#include "json/record.hpp"
#include "json/time.hpp"

namespace quarn::quarnnode {

struct CreditsUpdate {
  std::string contributor_id;
  std::string domain;
  std::string language;
  std::string subject;
  double new_balance = 0;  // the new balance itself, of any sign
  std::string source_contribution;
};

struct ExpertiseUpdate {
  std::string contributor_id;
  std::string domain;
  std::string language;
  double new_expertise = 0;  // in [0, 1]
  bool new_active_tier = false;
  std::string source_contribution;
};

struct CreditsLedgerEntry {
  std::string contributor_id;
  std::string domain;
  std::string language;
  std::string subject;
  double balance = 0;
  std::optional<std::string> last_update_contribution;  // lower-case hyphenated
  json::Timestamp last_updated_at;
  json::Timestamp created_at;
};

// Note the order: last_updated_at stands before last_update_contribution here.
struct ExpertiseLedgerEntry {
  std::string contributor_id;
  std::string domain;
  std::string language;
  double expertise = 0;
  bool is_active = false;
  json::Timestamp last_updated_at;
  std::optional<std::string> last_update_contribution;
  json::Timestamp created_at;
};

}  // namespace quarn::quarnnode

template <>
struct quarn::json::Describe<quarn::quarnnode::CreditsUpdate> {
  using T = quarn::quarnnode::CreditsUpdate;
  static constexpr auto def = json::record<T>(
      "CreditsUpdate", json::field("contributor_id", &T::contributor_id), json::field("domain", &T::domain),
      json::field("language", &T::language), json::field("subject", &T::subject),
      json::field("new_balance", &T::new_balance), json::field("source_contribution", &T::source_contribution));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::ExpertiseUpdate> {
  using T = quarn::quarnnode::ExpertiseUpdate;
  static constexpr auto def = json::record<T>(
      "ExpertiseUpdate", json::field("contributor_id", &T::contributor_id), json::field("domain", &T::domain),
      json::field("language", &T::language), json::field("new_expertise", &T::new_expertise),
      json::field("new_active_tier", &T::new_active_tier),
      json::field("source_contribution", &T::source_contribution));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::CreditsLedgerEntry> {
  using T = quarn::quarnnode::CreditsLedgerEntry;
  static constexpr auto def = json::record<T>(
      "CreditsLedgerEntry", json::field("contributor_id", &T::contributor_id), json::field("domain", &T::domain),
      json::field("language", &T::language), json::field("subject", &T::subject), json::field("balance", &T::balance),
      json::field("last_update_contribution", &T::last_update_contribution, json::kWriteNull),
      json::field("last_updated_at", &T::last_updated_at), json::field("created_at", &T::created_at));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::ExpertiseLedgerEntry> {
  using T = quarn::quarnnode::ExpertiseLedgerEntry;
  static constexpr auto def = json::record<T>(
      "ExpertiseLedgerEntry", json::field("contributor_id", &T::contributor_id), json::field("domain", &T::domain),
      json::field("language", &T::language), json::field("expertise", &T::expertise),
      json::field("is_active", &T::is_active), json::field("last_updated_at", &T::last_updated_at),
      json::field("last_update_contribution", &T::last_update_contribution, json::kWriteNull),
      json::field("created_at", &T::created_at));
};
