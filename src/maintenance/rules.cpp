// The rules of maintenance and retention that need no storage (rules.hpp).
#include "maintenance/rules.hpp"

#include <cstdio>

#include "util/fmt.hpp"

namespace quarn::maintenance {

using errors::TableStoreError;

namespace {

TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(errors::domain::kMaintenance, std::move(message));
}

constexpr std::int64_t kYear0000 = -62'167'219'200;

// The name in double quotes, a backslash before a quote or backslash, control characters escaped.
std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

bool identifier_part(std::string_view part) {
  if (part.empty()) return false;
  const char first = part.front();
  if (!((first >= 'a' && first <= 'z') || first == '_')) return false;
  for (char c : part) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::uint64_t now_seconds_since_year_0000(const json::Timestamp& now) {
  return static_cast<std::uint64_t>(now.seconds - kYear0000);
}

}  // namespace

Result<void, TableStoreError> validate_sql_identifier(std::string_view text) {
  const auto dot = text.find('.');
  const bool ok = dot == std::string_view::npos
                      ? identifier_part(text)
                      : identifier_part(text.substr(0, dot)) && text.find('.', dot + 1) == std::string_view::npos &&
                            identifier_part(text.substr(dot + 1));
  if (!ok) {
    return fail(invalid(fmt::concat("invalid SQL identifier ", quoted_text(text),
                                    " (expected snake_case `table` or `schema.table`)")));
  }
  return {};
}

bool holds_integrity_records(const ResolvedTable& t) {
  const std::string_view n = t.name;
  const bool revocations = n.starts_with("federation_") && n.find("revocations") != std::string_view::npos;
  if (t.schema == "main") {
    return n == "quarnvorn_audit_log" || n.starts_with("merkle_") || n == "federation_stream_sth" || revocations ||
           n == "quarnvorn_revoked_service_tokens" || n == "federation_trust_grants" || n == "federation_keys" ||
           n == "quarn_dizoziz_schema_history";
  }
  if (t.schema == "quarnvorn") {
    return n == "audit_log" || n.starts_with("merkle_") || n == "federation_stream_sth" || revocations ||
           n == "revoked_service_tokens" || n == "federation_trust_grants" || n == "federation_keys";
  }
  return t.schema == "public" && n == "quarn_dizoziz_schema_history";
}

std::string unreferenced_key_condition(std::string_view prefix) {
  std::string out;
  for (const auto& [table, column] : kKeyReferences) {
    out += fmt::concat(" AND NOT EXISTS (SELECT 1 FROM ", prefix, table, " r WHERE r.", column, " = k.key_id");
    // A key's own scrub_key_id does not keep it.
    if (table == "federation_keys") out += " AND r.key_id <> k.key_id";
    out += ")";
  }
  return out;
}

std::array<ArchiveStep, 4> archive_windows(std::optional<std::uint64_t> window_seconds, const json::Timestamp& now) {
  constexpr std::array<std::uint64_t, 4> kDefaults = {0, 2'592'000, 7'776'000, 15'552'000};
  std::array<ArchiveStep, 4> windows;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (i == 0 && !window_seconds) continue;  // telemetry by its own expires_at
    const std::uint64_t seconds = window_seconds ? *window_seconds : kDefaults[i];
    // A cutoff before year 0000 matches no row; PostgreSQL could not even form it.
    windows[i] = {seconds > now_seconds_since_year_0000(now), seconds};
  }
  return windows;
}

}  // namespace quarn::maintenance
