/*
 * Turns single legacy texts into the values the import loops write or compare. The loops pass each
 * row's scope, times, attributes and edge id through these functions, and a failed conversion
 * comes back as a TableStoreError that the loops count against that row. The two schema checks
 * look at an option instead of a row. Nothing is shared between calls except constants, so the
 * functions may be called in any order.
 */
#include "legacy_migration/convert.hpp"

#include <openssl/evp.h>

#include <array>

#include "json/reader.hpp"
#include "store/common/columns.hpp"
#include "store/common/time.hpp"
#include "util/fmt.hpp"
#include "util/quoted.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace quarn::legacy_migration {
namespace {

constexpr std::string_view kDomain = errors::domain::kLegacyMigration;

// The ISO OID namespace of name-based UUIDs, in network order.
constexpr util::Uuid16 kOidNamespace = {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                        0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// Upper-cases for the comparison with the scope names. ASCII letters map to their capitals; of the
// other characters only the two whose capital is an ASCII letter can ever make a scope name match
// (U+0131 dotless i and U+017F long s); any other character leaves the text unmatched whatever its
// mapping, so it is kept as it is.
std::optional<std::string> upper_for_scope(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    // decode_one moves i past the character, so start marks where its bytes begin for the
    // unchanged copy below. Malformed UTF-8 ends the whole conversion.
    auto cp = utf8::decode_one(text, i);
    if (!cp) return std::nullopt;
    if (*cp >= 'a' && *cp <= 'z') {
      out.push_back(static_cast<char>(*cp - 'a' + 'A'));
    } else if (*cp == 0x131) {
      out.push_back('I');
    } else if (*cp == 0x17F) {
      out.push_back('S');
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// Drops the parser's error, so that parse_legacy_timestamp can try several spellings and report
// one failure for them all.
std::optional<UtcTime> rfc3339(std::string_view text) {
  auto t = quarn::parse_rfc3339(text);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

Result<graph::GraphScope, TableStoreError> normalize_legacy_scope(std::string_view scope) {
  // Malformed text and an unknown name both fall through to the same error, which quotes the scope
  // as it came in, not its upper-cased form.
  if (auto upper = upper_for_scope(scope)) {
    if (auto s = graph::parse_scope(*upper)) return *s;
  }
  return fail(TableStoreError::invalid_argument(kDomain, fmt::concat("unknown legacy scope: ", text::quoted(scope))));
}

Result<json::Timestamp, TableStoreError> parse_legacy_timestamp(std::string_view input) {
  std::string_view trimmed = input;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!trimmed.empty() && is_space(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && is_space(trimmed.back())) trimmed.remove_suffix(1);
  std::string text(trimmed);
  // Only the first blank is replaced: "2024-05-01 12:30:00.5+00" becomes
  // "2024-05-01T12:30:00.5+00", and the "+00" retry below then ends it in "+00:00".
  if (auto blank = text.find(' '); blank != std::string::npos) text[blank] = 'T';
  std::optional<UtcTime> t = rfc3339(text);
  // PostgreSQL writes a zero offset as "+00".
  if (!t && text.size() > 2 && text.ends_with("+00")) t = rfc3339(text.substr(0, text.size() - 3) + "+00:00");
  // A date-time without offset ("T" between date and time) is UTC.
  if (!t && text.size() > 10 && text[10] == 'T') {
    // The search starts at index 11, past the hyphens of the date, so a '-' found there belongs to
    // an offset. "2024-05-01T12:30:00" has none and is retried with "Z".
    const char last = text.back();
    if (last >= '0' && last <= '9' && text.find_first_of("+-Zz", 11) == std::string::npos) t = rfc3339(text + "Z");
  }
  if (!t) {
    return fail(
        TableStoreError::invalid_argument(kDomain, fmt::concat("unparseable legacy timestamp: ", text::quoted(input))));
  }
  return json::Timestamp::from_sys_micros(*t);
}

Result<json::Timestamp, TableStoreError> parse_stored_datetime(std::string_view text) {
  auto t = quarn::parse_sqlite_datetime(kDomain, text);
  if (!t) return fail(std::move(t.error()));
  return json::Timestamp::from_sys_micros(*t);
}

std::string legacy_edge_uuid(std::string_view legacy_id) {
  // Different spellings of one UUID give the same text, which the import relies on to find edges
  // already present.
  if (auto id = util::parse_uuid(legacy_id)) return util::uuid_text(*id);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  // The namespace must be hashed before the id. Another order would change the derived ids, and a
  // repeated import would no longer recognise its own edges.
  EVP_DigestUpdate(ctx, kOidNamespace.data(), kOidNamespace.size());
  EVP_DigestUpdate(ctx, legacy_id.data(), legacy_id.size());
  EVP_DigestFinal_ex(ctx, digest.data(), &length);
  EVP_MD_CTX_free(ctx);
  util::Uuid16 id{};
  // SHA-1 yields 20 bytes; the first 16 are kept.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = digest[i];
  // The high four bits become version 5 (0xA7 turns into 0x57), and the next line sets the top two
  // bits of byte 8 to the variant 10 (0xC4 turns into 0x84).
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x50);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return util::uuid_text(id);
}

std::string legacy_updated_by(const std::optional<std::string>& updated_by) {
  // An author that is present but empty is kept as it is.
  return updated_by ? *updated_by : std::string("legacy_unattributed");
}

Result<json::Value, TableStoreError> decode_legacy_attributes_text(const std::optional<std::string>& text) {
  // Empty text is caught here because it is not valid JSON and would fail in the parser.
  if (!text || text->empty()) return json::Value(json::Object{});
  auto v = json::parse(*text);
  if (!v) return fail(TableStoreError::backend(kDomain, fmt::concat("attributes JSON decode: ", v.error().message())));
  return std::move(*v);
}

Result<void, TableStoreError> check_pg_legacy_schema(std::string_view schema) {
  // The length is in bytes. An empty name has to be refused here, since the loop below would not
  // run and would let it pass.
  if (schema.empty() || schema.size() > 63) {
    return fail(TableStoreError::invalid_argument(
        kDomain, fmt::fill("legacy_schema length out of range: {} (must be 1..=63)", schema.size())));
  }
  std::size_t i = 0;
  bool first = true;
  while (i < schema.size()) {
    auto cp = utf8::decode_one(schema, i);
    // A malformed sequence becomes U+FFFD, which is neither letter nor digit, so one of the two
    // checks below returns before i is used again.
    const char32_t c = cp ? *cp : static_cast<char32_t>(0xFFFD);
    const bool letter = (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    // "_a1" passes, "1a" fails here, and "aB" fails the next check because capitals do not count
    // as letters.
    if (first && !letter) {
      return fail(TableStoreError::invalid_argument(
          kDomain, fmt::concat("legacy_schema must start with lowercase letter or underscore (got ",
                               text::quoted_char(c), ")")));
    }
    if (!first && !letter && !digit) {
      return fail(TableStoreError::invalid_argument(
          kDomain, fmt::concat("legacy_schema contains invalid character ", text::quoted_char(c))));
    }
    first = false;
  }
  return {};
}

Result<void, TableStoreError> check_sqlite_legacy_schema(std::string_view schema) {
  // The comparison is exact, so "Public" is refused.
  if (schema == "public") return {};
  return fail(TableStoreError::invalid_argument(
      kDomain, fmt::concat("SQLite has no schema namespace; legacy_schema must be \"public\" (got ",
                           text::quoted(schema), ")")));
}

}  // namespace quarn::legacy_migration
