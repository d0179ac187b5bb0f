// The select list of a whole federation_keys row, written once for every read that hands its rows to
// the key-row decoders (sqlite_row_to_key_record / pg_row_to_key_record), which read the eighteen
// columns in exactly this order. A statement is the dialect's fragment followed by its own
// condition, joined at compile time, so each read still prepares one constant text:
//
//   constexpr auto kLookupKey = federation::rows::sqlite_key_select("WHERE key_id = ?1");
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace quarn::federation::rows {

// A statement text joined at compile time; it converts to the std::string_view the clients take.
template <std::size_t N>
struct JoinedSql {
  std::array<char, N + 1> chars{};  // NUL-terminated
  constexpr operator std::string_view() const { return std::string_view(chars.data(), N); }
};

// The literals `parts`, one after the other.
template <std::size_t... N>
consteval JoinedSql<((N - 1) + ...)> join_sql(const char (&... parts)[N]) {
  JoinedSql<((N - 1) + ...)> out;
  std::size_t at = 0;
  auto put = [&](const char* text, std::size_t size) {
    for (std::size_t i = 0; i + 1 < size; ++i) out.chars[at++] = text[i];
  };
  (put(parts, N), ...);
  return out;
}

inline constexpr char kKeyColumns[] =
    "key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, "
    "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, dizoziz_row_hash, roles, "
    "attestation_evidence";

// "SELECT <the key columns> FROM federation_keys <condition>", for SQLite.
template <std::size_t B>
consteval auto sqlite_key_select(const char (&condition)[B]) {
  return join_sql("SELECT ", kKeyColumns, " FROM federation_keys ", condition);
}

// "SELECT <the key columns> FROM quarnvorn.federation_keys <condition>", for PostgreSQL.
template <std::size_t B>
consteval auto pg_key_select(const char (&condition)[B]) {
  return join_sql("SELECT ", kKeyColumns, " FROM quarnvorn.federation_keys ", condition);
}

}  // namespace quarn::federation::rows
