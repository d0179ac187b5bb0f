// The trust-grant emission on both backends. The entry is built, hashed and signed inside the
// append's chain transaction, for the tail that transaction holds; the emission's only storage work
// of its own is the tree size read before the append (and the tail probe, a proposal for callers).
#include "audit/emission.hpp"

#include <algorithm>

#include "audit/reads.hpp"
#include "audit/store.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/random.hpp"
#include "signing/local_signer.hpp"
#include "store/common/key_text.hpp"
#include "util/fmt.hpp"

namespace quarn::audit::emit {
namespace {


bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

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
// hook signer the append would store no head; without the ML-DSA-65 half of the hybrid head
// signature it would fail in its chain transaction after signing the entry.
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
  auto tail = engine::with_store<Store>(backend, [&](auto& s) { return s.chain_tail(tenant_id); });
  if (!tail) return fail(std::move(tail.error()));
  return position_after(*tail, tenant_id);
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
  // The texts the entry and its grant row hold in their indexes, refused before any read of the
  // chain or the log (the append would refuse them too, from inside its transaction).
  if (auto too_long = store::key_text_too_long(
          {{"tenant_id", request.tenant_id}, {"grantee_key", request.grantee_key}, {"scope", request.scope}})) {
    return fail(EmitError::audit(AuditError::invalid_argument(std::move(*too_long))));
  }

  // 2. The granter is the local identity, compared as text.
  std::string granter = granter_key_text(signer);
  if (granter == request.grantee_key)
    return fail(EmitError::invalid_argument("self-grant rejected (granter == grantee)"));

  // 3. A head must be able to cover the entry before the entry is written.
  if (!hook_can_sign(store)) return fail(EmitError::sth_missing(std::string(request.tenant_id)));

  // 4. The tree size the append will grow from.
  auto size_before =
      engine::with_store<merkle::Store>(store.backend, [&](auto& s) { return s.tree_size(request.tenant_id); });
  if (!size_before) return fail(EmitError::audit(AuditError::merkle("tree_size: " + size_before.error().display())));

  TrustGrantPayload payload;
  payload.grantee_key = std::string(request.grantee_key);
  payload.purpose = request.purpose;
  payload.scope = std::string(request.scope);
  if (request.expires_at) payload.expires_at = request.expires_at->truncated_to_micros();
  payload.rationale = std::string(request.rationale);
  const json::Value payload_value = trust_grant_payload_to_value(payload);

  // 5. The entry, made inside the chain transaction for the tail it holds (fresh entry id,
  // recorded_at from `clock`, hash, signature), appended; made and signed again for the new tail
  // when the append is retried.
  std::optional<EmitError> signing_failure;
  const EntryBuilder build = [&](const ChainPosition& pos) -> Result<AuditEntry, AuditError> {
    auto entry_id = new_entry_id();
    if (!entry_id) return fail(std::move(entry_id.error()));
    AuditEntry entry;
    entry.entry_id = std::move(*entry_id);
    entry.sequence_number = pos.sequence_number;
    entry.tenant_id = std::string(request.tenant_id);
    entry.actor_id = granter;
    entry.action_type = "trust_granted";
    entry.subject_kind = "trust_grant";
    entry.subject_id = std::string(request.grantee_key);
    entry.payload = payload_value;
    entry.prev_hash.bytes = pos.prev_hash;
    entry.recorded_at = to_timestamp(clock());
    auto hash = compute_entry_hash(entry);
    if (!hash) return fail(std::move(hash.error()));
    entry.entry_hash.bytes = std::move(*hash);
    auto signing_bytes = audit_entry_canonical_bytes(entry);
    if (!signing_bytes) return fail(std::move(signing_bytes.error()));
    auto signature = signer.sign_ed25519(crypto::ByteView(
        reinterpret_cast<const std::uint8_t*>(signing_bytes->data()), signing_bytes->size()));
    if (!signature) {
      // Told apart from the append's own failures below.
      signing_failure = EmitError::signing(signature.error().display());
      return fail(AuditError::internal("sign_ed25519"));
    }
    entry.signature = crypto::base64_encode(*signature);
    return entry;
  };
  auto appended = record_built_entry(store, request.tenant_id, build);
  if (!appended) {
    if (signing_failure) return fail(std::move(*signing_failure));
    return fail(EmitError::audit(std::move(appended.error())));
  }

  // 6. The receipt: the entry as appended, the head that covers it (which must have grown the
  // tree), and the grant row the chain transaction wrote.
  const AuditEntry& entry = appended->entry;
  AppendReport& report = appended->report;
  TrustGrantReceipt receipt;
  receipt.chain_event_id = entry.sequence_number;
  std::copy_n(entry.entry_hash.bytes.begin(), 32, receipt.chain_event_hash.begin());
  receipt.tenant_id = entry.tenant_id;
  if (!report.sth || report.sth->tree_size <= *size_before) return fail(EmitError::sth_missing(receipt.tenant_id));
  receipt.tree_size_at_emit = report.sth->tree_size;
  receipt.sth = std::move(*report.sth);
  if (!report.grant_id) return fail(EmitError::projection_missing(std::to_string(receipt.chain_event_id)));
  auto grant_id = parse_uuid(*report.grant_id);
  if (!grant_id) return fail(EmitError::audit(AuditError::backend("decode grant_id: " + grant_id.error())));
  receipt.grant_id = *grant_id;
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
