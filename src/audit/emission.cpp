// The trust-grant emission on both backends. The entry is built, hashed and signed in memory; the
// only storage work of its own is the tail probe before the append and the grant-id read after it.
#include "audit/emission.hpp"

#include <algorithm>
#include <limits>

#include "audit/reads.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/random.hpp"
#include "signing/local_signer.hpp"
#include "store/postgres/session.hpp"
#include "store/sqlite/session.hpp"
#include "util/fmt.hpp"

namespace quarn::audit::emit {
namespace {

namespace pg = store::pg;

constexpr const char* kSqliteTail =
    "SELECT sequence_number, entry_hash FROM quarnvorn_audit_log WHERE tenant_id = ?1 "
    "ORDER BY sequence_number DESC LIMIT 1";
constexpr const char* kPgTail =
    "SELECT sequence_number, entry_hash FROM quarnvorn.audit_log WHERE tenant_id = $1 "
    "ORDER BY sequence_number DESC LIMIT 1";
constexpr const char* kPgGrantId =
    "SELECT grant_id FROM quarnvorn.federation_trust_grants WHERE tenant_id = $1 AND chain_event_id = $2";
constexpr std::string_view kTailContext = "next_chain_position tail probe";

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The tail row as read, before its hash length is checked.
struct Tail {
  std::int64_t sequence_number = 0;
  std::vector<std::uint8_t> entry_hash;
};

Result<std::optional<Tail>, AuditError> sqlite_tail(store::SqliteConnection& c, std::string_view tenant_id) {
  auto session = store::SqliteSession<AuditError>::lock(c, kTailContext, &sqlite_audit_failure);
  if (!session) return fail(std::move(session.error()));
  return session->one(
      kTailContext, kSqliteTail,
      [](store::SqliteRow& r) -> Result<Tail, store::SqliteError> {
        Tail t;
        auto seq = r.i64(0);
        if (!seq) return fail(std::move(seq.error()));
        auto hash = r.blob(1);
        if (!hash) return fail(std::move(hash.error()));
        t.sequence_number = *seq;
        t.entry_hash = std::move(*hash);
        return t;
      },
      tenant_id);
}

Result<std::optional<Tail>, AuditError> postgres_tail(pg::PostgresBackend& b, std::string_view tenant_id) {
  auto session = pg::PgSession<AuditError>::checkout(b, &pg_audit_failure);
  if (!session) return fail(std::move(session.error()));
  return session->one(
      kTailContext, kPgTail,
      [](const pg::PgRow& r) -> Result<Tail, AuditError> {
        Tail t;
        auto seq = r.i64("sequence_number");
        if (!seq) return fail(AuditError::backend("decode prev seq: " + seq.error().display));
        auto hash = r.bytes("entry_hash");
        if (!hash) return fail(AuditError::backend("decode prev hash: " + hash.error().display));
        t.sequence_number = *seq;
        t.entry_hash = std::move(*hash);
        return t;
      },
      tenant_id);
}

// The grant id of the row the projection wrote for (tenant, chain event), or none.
Result<std::optional<Uuid16>, AuditError> lookup_grant_id(const engine::BackendDispatch& backend,
                                                          std::string_view tenant_id, std::int64_t chain_event_id) {
  if (backend.kind == engine::BackendKind::Sqlite) {
    auto text = grant_id_for_chain_event(*backend.sqlite->connection(), tenant_id, chain_event_id);
    if (!text) return fail(AuditError::backend("lookup_grant_id: " + text.error().display()));
    if (!*text) return std::optional<Uuid16>{};
    auto id = parse_uuid(**text);
    if (!id) return fail(AuditError::backend("decode grant_id: " + id.error()));
    return std::optional<Uuid16>(*id);
  }
  auto session = pg::PgSession<AuditError>::checkout(*backend.postgres);
  if (!session) return fail(std::move(session.error()));
  return session->one(
      "lookup_grant_id", kPgGrantId,
      [](const pg::PgRow& r) -> Result<Uuid16, AuditError> {
        auto id = r.get<pg::Uuid>("grant_id");
        if (!id) return fail(AuditError::backend("decode grant_id: " + id.error().display));
        return id->bytes;
      },
      tenant_id, chain_event_id);
}

// A random version-4 UUID as lower-case hyphenated text.
Result<std::string, AuditError> new_entry_id() {
  Uuid16 id{};
  if (auto ok = crypto::random_fill(id); !ok) return fail(AuditError::internal("entry_id: " + ok.error().display()));
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return uuid_text(id);
}

json::Timestamp to_timestamp(UtcTime t) { return json::Timestamp::from_sys_micros(t); }

// Whether the store's Merkle hook can store a head for the entry it is about to append. Without a
// hook signer, or without the ML-DSA-65 half of the hybrid head signature, the append would commit
// the entry and then store no head.
bool hook_can_sign(const AuditStore& store) { return store.hook_signer && store.hook_signer->pqc_signer(); }

// A cursor over the expiry text; each reader answers false with `err` set.
struct Lenient {
  std::string_view s;
  std::size_t i = 0;
  std::string_view err;

  bool at_end() const { return i >= s.size(); }
  bool fail(std::string_view reason) {
    err = reason;
    return false;
  }
  void blanks() {
    while (!at_end() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  bool is_digit() const { return !at_end() && s[i] >= '0' && s[i] <= '9'; }
  // Blanks, then min..max digits (max 0: any number).
  bool number(std::size_t min, std::size_t max, std::int64_t& out) {
    blanks();
    if (at_end()) return fail(kTimeTooShort);
    std::size_t n = 0;
    out = 0;
    while (is_digit() && (max == 0 || n < max)) {
      if (out > 1'000'000'000'000LL) return fail(kTimeOutOfRange);
      out = out * 10 + (s[i] - '0');
      ++i;
      ++n;
    }
    if (n < min) return fail(at_end() ? kTimeTooShort : kTimeInvalid);
    return true;
  }
  // Blanks, then the separator `c`.
  bool sep(char c) {
    blanks();
    if (at_end()) return fail(kTimeTooShort);
    if (s[i] != c) return fail(kTimeInvalid);
    ++i;
    return true;
  }
};

constexpr std::string_view kMinusSign = "\xE2\x88\x92";  // U+2212

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

Result<json::Timestamp, std::string_view> parse_grant_expiry(std::string_view text) {
  Lenient p{text};
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  int year_sign = 1;
  // Date.
  p.blanks();
  if (!p.at_end() && (p.s[p.i] == '+' || p.s[p.i] == '-')) {
    year_sign = p.s[p.i] == '-' ? -1 : 1;
    ++p.i;
    if (!p.number(1, 0, year)) return fail(p.err);
  } else if (!p.number(1, 4, year)) {
    return fail(p.err);
  }
  if (!p.sep('-') || !p.number(1, 2, month) || !p.sep('-') || !p.number(1, 2, day)) return fail(p.err);
  // One separator.
  if (p.at_end()) return fail(kTimeTooShort);
  if (p.s[p.i] != 'T' && p.s[p.i] != 't' && p.s[p.i] != ' ') return fail(kTimeInvalid);
  ++p.i;
  // Time.
  if (!p.number(1, 2, hour) || !p.sep(':') || !p.number(1, 2, minute) || !p.sep(':') || !p.number(1, 2, second))
    return fail(p.err);
  if (!p.at_end() && p.s[p.i] == '.') {
    ++p.i;
    if (!p.is_digit()) return fail(p.at_end() ? kTimeTooShort : kTimeInvalid);
    std::uint32_t scale = 100'000'000;
    for (; p.is_digit(); ++p.i) {
      nanos += static_cast<std::uint32_t>(p.s[p.i] - '0') * scale;
      scale /= 10;
    }
  }
  // Offset, required.
  p.blanks();
  if (p.at_end()) return fail(kTimeTooShort);
  std::int64_t offset = 0;
  const std::string_view rest = p.s.substr(p.i);
  const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  if (rest[0] == 'Z' || rest[0] == 'z') {
    ++p.i;
  } else if (rest.size() >= 3 && lower(rest[0]) == 'u' && lower(rest[1]) == 't' && lower(rest[2]) == 'c') {
    p.i += 3;
  } else if (rest[0] == '+' || rest[0] == '-' || rest.starts_with(kMinusSign)) {
    const int sign = rest[0] == '+' ? 1 : -1;
    p.i += rest[0] == '+' || rest[0] == '-' ? 1 : kMinusSign.size();
    std::int64_t oh = 0, om = 0;
    if (!p.number(2, 2, oh)) return fail(p.err);
    p.blanks();
    if (!p.at_end() && p.s[p.i] == ':') ++p.i;
    if (!p.number(2, 2, om)) return fail(p.err);
    if (oh > 23 || om > 59) return fail(kTimeOutOfRange);
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return fail(kTimeInvalid);
  }
  p.blanks();
  if (!p.at_end()) return fail(kTimeTrailing);
  // Fields and range.
  year *= year_sign;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 0 || year > 9999 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59)
    return fail(kTimeOutOfRange);
  const unsigned month_days = kDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
  if (day > month_days) return fail(kTimeOutOfRange);
  const std::int64_t seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                               hour * 3600 + minute * 60 + second - offset;
  return json::Timestamp{seconds, nanos};
}

std::string granter_key_text(const signing::LocalSigner& signer) { return crypto::base64_encode(signer.public_key()); }

Result<ChainPosition, AuditError> next_chain_position(const engine::BackendDispatch& backend,
                                                      std::string_view tenant_id) {
  auto tail = backend.kind == engine::BackendKind::Sqlite ? sqlite_tail(*backend.sqlite->connection(), tenant_id)
                                                          : postgres_tail(*backend.postgres, tenant_id);
  if (!tail) return fail(std::move(tail.error()));
  ChainPosition pos;
  if (!*tail) return pos;
  auto& t = **tail;
  if (t.entry_hash.size() != 32)
    return fail(AuditError::backend(fmt::fill("entry_hash column expected 32 bytes, got {}", t.entry_hash.size())));
  if (t.sequence_number == std::numeric_limits<std::int64_t>::max())
    return fail(AuditError::chain_integrity(
        fmt::fill("sequence_number {} for tenant {} has no successor", t.sequence_number, tenant_id)));
  pos.sequence_number = t.sequence_number + 1;
  pos.prev_hash = std::move(t.entry_hash);
  return pos;
}

Result<TrustGrantReceipt, EmitError> grant_trust(const AuditStore& store, const signing::LocalSigner& signer,
                                                 const GrantRequest& request, const UtcClock& clock) {
  // 1. Required texts, in this order; then U+0000, which no stored text may hold.
  if (request.tenant_id.empty()) return fail(EmitError::invalid_argument("tenant_id must be non-empty"));
  if (request.grantee_key.empty()) return fail(EmitError::invalid_argument("grantee_key must be non-empty"));
  if (request.scope.empty()) return fail(EmitError::invalid_argument("scope must be non-empty"));
  for (auto [name, text] : {std::pair{"tenant_id", request.tenant_id}, std::pair{"grantee_key", request.grantee_key},
                            std::pair{"scope", request.scope}, std::pair{"rationale", request.rationale}}) {
    if (holds_nul(text))
      return fail(EmitError::audit(AuditError::invalid_argument(fmt::fill("{} must not contain U+0000", name))));
  }

  // 2. The granter is the local identity, compared as text.
  std::string granter = granter_key_text(signer);
  if (granter == request.grantee_key)
    return fail(EmitError::invalid_argument("self-grant rejected (granter == grantee)"));

  // 3. A head must be able to cover the entry before the entry is written.
  if (!hook_can_sign(store)) return fail(EmitError::sth_missing(std::string(request.tenant_id)));

  // 4. The proposed chain position and the tree size it will grow from.
  auto pos = next_chain_position(store.backend, request.tenant_id);
  if (!pos) return fail(EmitError::audit(std::move(pos.error())));
  auto size_before = merkle_store_for(store.backend, std::string(request.tenant_id))->tree_size();
  if (!size_before) return fail(EmitError::audit(AuditError::merkle("tree_size: " + size_before.error().display())));

  TrustGrantPayload payload;
  payload.grantee_key = std::string(request.grantee_key);
  payload.purpose = request.purpose;
  payload.scope = std::string(request.scope);
  if (request.expires_at) payload.expires_at = request.expires_at->truncated_to_micros();
  payload.rationale = std::string(request.rationale);

  auto entry_id = new_entry_id();
  if (!entry_id) return fail(EmitError::audit(std::move(entry_id.error())));
  AuditEntry entry;
  entry.entry_id = std::move(*entry_id);
  entry.sequence_number = pos->sequence_number;
  entry.tenant_id = std::string(request.tenant_id);
  entry.actor_id = std::move(granter);
  entry.action_type = "trust_granted";
  entry.subject_kind = "trust_grant";
  entry.subject_id = std::string(request.grantee_key);
  entry.payload = trust_grant_payload_to_value(payload);
  entry.prev_hash.bytes = std::move(pos->prev_hash);
  entry.recorded_at = to_timestamp(clock());

  auto hash = compute_entry_hash(entry);
  if (!hash) return fail(EmitError::audit(std::move(hash.error())));
  entry.entry_hash.bytes = std::move(*hash);
  auto signing_bytes = audit_entry_canonical_bytes(entry);
  if (!signing_bytes) return fail(EmitError::audit(std::move(signing_bytes.error())));
  auto signature = signer.sign_ed25519(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(signing_bytes->data()),
                                                        signing_bytes->size()));
  if (!signature) return fail(EmitError::signing(signature.error().display()));
  entry.signature = crypto::base64_encode(*signature);

  TrustGrantReceipt receipt;
  receipt.chain_event_id = entry.sequence_number;
  std::copy_n(entry.entry_hash.bytes.begin(), 32, receipt.chain_event_hash.begin());
  receipt.tenant_id = entry.tenant_id;

  // 5. The append; its own head is the receipt's, and it must have grown the tree.
  auto appended = record_entry(store, std::move(entry));
  if (!appended) return fail(EmitError::audit(std::move(appended.error())));
  if (!appended->sth || appended->sth->tree_size <= *size_before)
    return fail(EmitError::sth_missing(receipt.tenant_id));
  receipt.tree_size_at_emit = appended->sth->tree_size;
  receipt.sth = std::move(*appended->sth);

  // 6. The projected row.
  auto grant_id = lookup_grant_id(store.backend, receipt.tenant_id, receipt.chain_event_id);
  if (!grant_id) return fail(EmitError::audit(std::move(grant_id.error())));
  if (!*grant_id) return fail(EmitError::projection_missing(std::to_string(receipt.chain_event_id)));
  receipt.grant_id = **grant_id;
  return receipt;
}

Result<TrustGrantReceipt, EmitError> revoke_trust_grant(const AuditStore& store, const signing::LocalSigner& signer,
                                                        std::string_view tenant_id, std::string_view grantee_key,
                                                        TrustPurpose purpose, std::string_view scope) {
  const UtcTime instant = utc_now();
  GrantRequest request;
  request.tenant_id = tenant_id;
  request.grantee_key = grantee_key;
  request.purpose = purpose;
  request.scope = scope;
  request.expires_at = to_timestamp(instant);
  request.rationale = "revocation";
  // The entry is never recorded before the instant it revokes at, even if the clock steps back.
  return grant_trust(store, signer, request, [instant] { return std::max(utc_now(), instant); });
}

}  // namespace quarn::audit::emit
