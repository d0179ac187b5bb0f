#include "quarnnode/media/listings.hpp"

#include <limits>
#include <set>

#include "engine/backend.hpp"
#include "federation/directory/emission/emission.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarnnode/payloads.hpp"
#include "quarnnode/signed_record.hpp"
#include "quarnnode/store.hpp"
#include "signing/local_signer.hpp"
#include "util/fmt.hpp"
#include "util/log.hpp"

namespace quarn::quarnnode {
namespace {

using errors::NodeStoreError;

#define QUARN_MEDIA_CHECK(expr)                                        \
  do {                                                                 \
    if (auto ok_ = (expr); !ok_) return fail(std::move(ok_.error())); \
  } while (0)

Result<std::vector<ContributionEnvelope>, NodeStoreError> run_listing(const engine::BackendDispatch& b,
                                                                      const NodeListingQuery& q) {
  return engine::with_store<Store>(b, [&](auto& s) { return s.listing(q); });
}

// Whether `e` lies strictly after the cursor in listing order (time, then id bytewise, descending).
bool after_cursor(const ContributionEnvelope& e, const ListCursor& c) {
  if (e.submitted_at != c.last_ts) return e.submitted_at < c.last_ts;
  return e.contribution_id < c.last_id;
}

bool within(const ContributionEnvelope& e, const std::optional<json::Timestamp>& since,
            const std::optional<json::Timestamp>& until) {
  if (since && e.submitted_at < *since) return false;
  if (until && !(e.submitted_at < *until)) return false;
  return true;
}

// The filtered listings' common tail: the cursor's version, then the walk over `rows` in listing
// order, keeping what `keep` accepts beyond the cursor until `limit` rows are kept.
template <class Keep>
Result<ContributionListPage, NodeStoreError> page_of(std::vector<ContributionEnvelope>&& rows,
                                                     const std::optional<ListCursor>& cursor, std::int64_t limit,
                                                     Keep&& keep) {
  if (cursor && cursor->version != "v1") {
    return fail(NodeStoreError::invalid_argument(
        fmt::concat("ListCursor version ", cursor->version, " unsupported (expected v1)")));
  }
  ContributionListPage page;
  for (ContributionEnvelope& e : rows) {
    if (static_cast<std::int64_t>(page.items.size()) == limit) break;
    if (cursor && !after_cursor(e, *cursor)) continue;
    if (!keep(e)) continue;
    page.items.push_back(std::move(e));
  }
  if (static_cast<std::int64_t>(page.items.size()) == limit) {
    const ContributionEnvelope& last = page.items.back();
    page.next_cursor = ListCursor{"v1", last.submitted_at, last.contribution_id};
  }
  return page;
}

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z, the instants a stored time can hold.
constexpr std::int64_t kFirstStoredSecond = -62135596800;
constexpr std::int64_t kLastStoredSecond = 253402300799;

// The first whole microsecond at or after `t`, when `t` lies among the storable instants.
std::optional<json::Timestamp> micro_ceiling(const json::Timestamp& t) {
  if (t.nanos >= 1'000'000'000 || t.seconds < kFirstStoredSecond || t.seconds > kLastStoredSecond) return std::nullopt;
  json::Timestamp c = t.truncated_to_micros();
  if (c != t) c = json::Timestamp::from_micros(c.micros() + 1);
  if (c.seconds > kLastStoredSecond) return std::nullopt;
  return c;
}

// A key-grant page's conditions in the statement, or none when one of its instants lies outside
// the storable years or the cursor's version will be refused (after the unwindowed read). Stored
// times are whole microseconds, so "at or after t" is "at or after the ceiling of t", and "before
// t" is "before the ceiling of t"; rows equal to the cursor's time exist only for a whole one.
std::optional<ListingWindow> key_grant_window(const KeyGrantFilter& filter, const std::optional<ListCursor>& cursor,
                                              std::int64_t limit) {
  ListingWindow w;
  w.limit = limit;
  if (filter.publisher_key_id) w.author = *filter.publisher_key_id;
  if (filter.since && !(w.since = micro_ceiling(*filter.since))) return std::nullopt;
  if (filter.until && !(w.until = micro_ceiling(*filter.until))) return std::nullopt;
  if (cursor) {
    if (cursor->version != "v1" || !(w.before = micro_ceiling(cursor->last_ts))) return std::nullopt;
    if (*w.before == cursor->last_ts) {
      w.at = cursor->last_ts;
      w.last_id = cursor->last_id;
    }
  }
  return w;
}

}  // namespace

// ---- takedown notices ---------------------------------------------------------------------------

Result<std::vector<ContributionEnvelope>, NodeStoreError> list_takedowns_for(const engine::BackendDispatch& b,
                                                                             std::string_view content_sha256) {
  QUARN_MEDIA_CHECK(refuse_nul("content_sha256", content_sha256));
  return run_listing(b, {NodeListing::TakedownsFor, "list_takedowns_for", content_sha256, {}, 0, nullptr});
}

Result<ContributionListPage, NodeStoreError> list_takedowns_for_filtered(const engine::BackendDispatch& b,
                                                                         std::string_view content_sha256,
                                                                         const TakedownFilter& filter,
                                                                         const std::optional<ListCursor>& cursor,
                                                                         std::int64_t limit) {
  QUARN_MEDIA_CHECK(check_limit(limit));
  QUARN_MEDIA_CHECK(refuse_nul("claimant_key_id", filter.claimant_key_id.value_or(std::string())));
  auto rows = list_takedowns_for(b, content_sha256);
  if (!rows) return fail(std::move(rows.error()));
  return page_of(std::move(*rows), cursor, limit, [&](const ContributionEnvelope& e) {
    if (filter.claimant_key_id) {
      const json::Value* claimant = e.payload.is_object() ? e.payload.get("claimant_key_id") : nullptr;
      const std::string* text = claimant ? claimant->if_string() : nullptr;
      if (!text || *text != *filter.claimant_key_id) return false;
    }
    return within(e, filter.since, filter.until);
  });
}

// ---- key grants -----------------------------------------------------------------------------------

Result<std::vector<ContributionEnvelope>, NodeStoreError> list_key_grants_for(const engine::BackendDispatch& b,
                                                                              std::string_view recipient_key_id) {
  QUARN_MEDIA_CHECK(refuse_nul("recipient_key_id", recipient_key_id));
  return run_listing(b, {NodeListing::KeyGrantsFor, "list_key_grants_for", recipient_key_id, {}, 0, nullptr});
}

Result<std::vector<ContributionEnvelope>, NodeStoreError> list_key_grants_for_content(
    const engine::BackendDispatch& b, std::string_view content_sha256, std::string_view recipient_key_id) {
  QUARN_MEDIA_CHECK(refuse_nul("content_sha256", content_sha256));
  QUARN_MEDIA_CHECK(refuse_nul("recipient_key_id", recipient_key_id));
  return run_listing(b, {NodeListing::KeyGrantsForContent, "list_key_grants_for_content", content_sha256,
                         recipient_key_id, 0, nullptr});
}

Result<std::vector<ContributionEnvelope>, NodeStoreError> list_key_grants_for_stream_epoch(
    const engine::BackendDispatch& b, std::string_view stream_id, std::uint64_t epoch) {
  if (epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(NodeStoreError::invalid_argument("list_key_grants_for_stream_epoch: epoch exceeds i64"));
  }
  QUARN_MEDIA_CHECK(refuse_nul("stream_id", stream_id));
  return run_listing(b, {NodeListing::KeyGrantsForStreamEpoch, "list_key_grants_for_stream_epoch", stream_id, {},
                         static_cast<std::int64_t>(epoch), nullptr});
}

Result<ContributionListPage, NodeStoreError> list_key_grants_for_filtered(const engine::BackendDispatch& b,
                                                                          std::string_view recipient_key_id,
                                                                          const KeyGrantFilter& filter,
                                                                          const std::optional<ListCursor>& cursor,
                                                                          std::int64_t limit) {
  QUARN_MEDIA_CHECK(check_limit(limit));
  QUARN_MEDIA_CHECK(refuse_nul("publisher_key_id", filter.publisher_key_id.value_or(std::string())));
  QUARN_MEDIA_CHECK(refuse_nul("recipient_key_id", recipient_key_id));
  if (filter.content_sha256) QUARN_MEDIA_CHECK(refuse_nul("content_sha256", *filter.content_sha256));
  // The statement reads only the page's rows when it can apply every condition exactly; the walk
  // below then keeps them all. Otherwise it reads every row and the walk decides.
  const std::optional<ListingWindow> window = key_grant_window(filter, cursor, limit);
  const NodeListingQuery query =
      filter.content_sha256
          ? NodeListingQuery{NodeListing::KeyGrantsForContent, "list_key_grants_for_content", *filter.content_sha256,
                             recipient_key_id, 0, window ? &*window : nullptr}
          : NodeListingQuery{NodeListing::KeyGrantsFor, "list_key_grants_for", recipient_key_id, {}, 0,
                             window ? &*window : nullptr};
  auto rows = run_listing(b, query);
  if (!rows) return fail(std::move(rows.error()));
  return page_of(std::move(*rows), cursor, limit, [&](const ContributionEnvelope& e) {
    if (filter.publisher_key_id && e.author_id != *filter.publisher_key_id) return false;
    return within(e, filter.since, filter.until);
  });
}

// ---- retirement -------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kNotLocalIdentity = "retire_key_grants: actor_key_id is not this engine's local identity";

// One listed grant with its payload, when it reads.
struct ListedGrant {
  AuthorGrant row;
  std::optional<KeyGrantPayload> payload;
  std::string decode_error;  // why `payload` is absent
};

bool is_supersession(const KeyGrantPayload& p) { return p.wrapped_dek_base64.empty(); }

// The supersession of `prior` at `now`: the payload with the wrapped key emptied, a one-second
// window and the prior's id appended to the rotation chain, signed by the local identity.
Result<ContributionEnvelope, NodeStoreError> supersession_of(const ListedGrant& prior, const signing::LocalSigner& local,
                                                             const std::string& author, json::Timestamp now) {
  KeyGrantPayload p = *prior.payload;
  p.wrapped_dek_base64.clear();
  p.key_validity_window = KeyValidityWindow{now, json::Timestamp{now.seconds + 1, now.nanos}};
  p.rotation_chain.push_back(prior.row.contribution_id);
  auto value = json::to_value(p);
  if (!value) return fail(NodeStoreError::internal(fmt::concat("supersession serialize: ", value.error().message())));

  ContributionEnvelope e;
  e.contribution_id = federation::new_attestation_id();
  e.contribution_type = ContributionType::Proposal;
  e.author_id = author;
  e.subject = Cell{prior.row.domain, prior.row.language, std::string("key_grant")};
  e.payload = std::move(*value);
  e.signature = NodeHybridSignature{std::string(), std::nullopt, now};
  e.submitted_at = now;
  const std::string bytes = contribution_signing_bytes(e);
  auto sig = local.classical_sign(
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!sig) return fail(NodeStoreError::backend(fmt::concat("supersession sign: ", sig.error().display())));
  e.signature.ed25519 = crypto::base64_encode(*sig);
  return e;
}

}  // namespace

std::string retire_key_grants_report_json(const RetireKeyGrantsReport& r) { return json::encode(r); }

Result<RetireKeyGrantsReport, NodeStoreError> retire_key_grants(const engine::BackendDispatch& b,
                                                                const ModerationRules& rules,
                                                                const signing::LocalSigner* local,
                                                                std::string_view actor_key_id, json::Timestamp now) {
  // Supersessions are authored, and so verified, under the local identity's public key: any other
  // actor would have the engine write in someone else's name.
  if (!local) return fail(NodeStoreError::not_authorized(std::string(kNotLocalIdentity)));
  const std::string author = crypto::base64_encode(local->public_key());
  if (actor_key_id != local->key_id() && actor_key_id != author) {
    return fail(NodeStoreError::not_authorized(std::string(kNotLocalIdentity)));
  }
  // Both stores keep microseconds, and a stored submission time must be the signed one.
  now = now.truncated_to_micros();

  // The listing's connection lock or pooled client is given back when it returns, before the
  // first emission takes its own.
  auto rows = engine::with_store<Store>(b, [&](auto& s) { return s.key_grants_by(author); });
  if (!rows) return fail(std::move(rows.error()));
  std::vector<ListedGrant> listed;
  listed.reserve(rows->size());
  std::set<std::string> superseded;
  for (AuthorGrant& row : *rows) {
    ListedGrant g{std::move(row), std::nullopt, {}};
    if (auto payload = json::decode<KeyGrantPayload>(g.row.payload_text)) {
      g.payload = std::move(*payload);
    } else {
      g.decode_error = payload.error().message();
    }
    if (g.payload && is_supersession(*g.payload) && !g.payload->rotation_chain.empty()) {
      superseded.insert(g.payload->rotation_chain.back());
    }
    listed.push_back(std::move(g));
  }

  const std::string_view target = engine::with_store<Store>(b, [](auto& s) { return s.log_target(); });
  RetireKeyGrantsReport report;
  for (const ListedGrant& g : listed) {
    if (g.payload && (is_supersession(*g.payload) || superseded.contains(g.row.contribution_id))) continue;
    ++report.grants_seen;
    if (!g.payload) {
      ++report.supersedes_failed;
      log::warn(target, "quarn-persist v3.6.0 retire_key_grants: prior payload decode failed",
                {log::Field("error", g.decode_error), log::Field("actor", actor_key_id),
                 log::Field("contribution_id", g.row.contribution_id)});
      continue;
    }
    auto envelope = supersession_of(g, *local, author, now);
    auto stored = envelope ? engine::with_store<Store>(b, [&](auto& s) { return s.put_contribution(rules, *envelope); })
                           : Result<void, NodeStoreError>(fail(envelope.error()));
    if (stored) {
      ++report.supersedes_emitted;
    } else {
      ++report.supersedes_failed;
      log::warn(target, "quarn-persist v3.6.0 retire_key_grants: supersession emission failed",
                {log::Field("error", stored.error().display()), log::Field("actor", actor_key_id),
                 log::Field("contribution_id", g.row.contribution_id)});
    }
  }
  return report;
}

}  // namespace quarn::quarnnode
