/*
 * Checks the JSON payloads of three subject kinds and reads two ids out of a payload. Each
 * validator compares the subject kind first: another kind gives a successful empty optional, which
 * a caller must not take for a failure. For its own kind it decodes the payload into a typed
 * record, applies the rules that tie fields together or limit their text, and hands the record
 * back. The first broken rule ends the check, so the order of the checks decides which error is
 * reported.
 */
#include "quarnnode/payloads.hpp"

#include "json/record.hpp"
#include "quarn/crypto/encoding.hpp"
#include "util/fmt.hpp"

namespace quarn::quarnnode {
namespace {

NodeStoreError invalid(std::string m) { return NodeStoreError::invalid_argument(std::move(m)); }

Result<void, NodeStoreError> not_empty(std::string_view field, std::string_view value) {
  if (value.empty()) return fail(invalid(fmt::concat(field, " is empty")));
  return {};
}

// Returns the error from the enclosing function, so it fits only where the return type accepts a
// failed NodeStoreError. The do/while makes the expansion a single statement.
#define QUARN_NODE_CHECK(expr)             \
  do {                                     \
    if (auto ok_ = (expr); !ok_) return fail(std::move(ok_.error())); \
  } while (0)

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Length and digits are tested before case, so 63 valid digits report len=63, while 64 digits with
// one "A" among them get the lowercase message. An empty value fails on length.
Result<void, NodeStoreError> check_sha256_hex(std::string_view field, std::string_view value) {
  bool all_hex = value.size() == 64;
  for (char c : value) all_hex = all_hex && is_hex_digit(c);
  if (!all_hex) return fail(invalid(fmt::concat(field, " must be 64 lowercase-hex chars (got len=", value.size(), ")")));
  for (char c : value) {
    if (c >= 'A' && c <= 'F') return fail(invalid(fmt::concat(field, " must be lowercase hex")));
  }
  return {};
}

Result<std::optional<KeyGrantPayload>, NodeStoreError> validate_key_grant_payload(std::string_view subject_kind,
                                                                                   const json::Value& payload) {
  if (subject_kind != "key_grant") return std::optional<KeyGrantPayload>{};
  auto read = json::decode_value<KeyGrantPayload>(payload);
  if (!read) return fail(invalid(fmt::concat("key_grant payload shape: ", read.error().message())));
  KeyGrantPayload& g = *read;
  QUARN_NODE_CHECK(not_empty("recipient_key_id", g.recipient_key_id));
  QUARN_NODE_CHECK(not_empty("scope_id", g.scope_id));
  // Only whether the text decodes matters here; the decoded bytes are dropped and the record keeps
  // the base64 text.
  if (auto dek = crypto::base64_decode(g.wrapped_dek_base64); !dek) {
    return fail(invalid(fmt::concat("wrapped_dek_base64 not valid base64: ", dek.error().message)));
  }
  // Strict comparison: a window whose two ends are equal is refused too.
  if (!(g.key_validity_window.not_before < g.key_validity_window.not_after)) {
    return fail(invalid("key_grant: key_validity_window.not_after must be after not_before"));
  }
  const bool content = g.content_sha256.has_value();
  // Either stream field alone counts as stream addressing, so a half-filled pair beside
  // content_sha256 is a conflict, and without it reaches the checks that name the missing half.
  const bool stream = g.stream_id.has_value() || g.stream_epoch.has_value();
  if (content && stream) {
    // The literal is split after \xA7 because a hex escape takes in every hex digit that follows,
    // and would swallow the "10" of the section number.
    return fail(invalid(
        "key_grant: content_sha256 and stream_id/stream_epoch are mutually exclusive (exactly one addressing mode; "
        "ZOL \xC2\xA7" "10.5.3 RC1-1c)"));
  }
  // A content grant is finished here; the wrap algorithm and scope rules further down bind stream
  // grants only.
  if (content) {
    QUARN_NODE_CHECK(check_sha256_hex("content_sha256", *g.content_sha256));
    return std::optional<KeyGrantPayload>(std::move(g));
  }
  if (!stream) {
    return fail(invalid(
        "key_grant: must be addressed \xE2\x80\x94 set content_sha256 (content) OR stream_id + stream_epoch "
        "(streaming epoch)"));
  }
  // A missing stream_id is read as empty, so a payload with only stream_epoch fails here with
  // "stream_id is empty".
  QUARN_NODE_CHECK(not_empty("stream_id", g.stream_id.value_or(std::string())));
  if (!g.stream_epoch) return fail(invalid("key_grant: stream/epoch-addressed grant requires stream_epoch"));
  if (g.wrap_algorithm != WrapAlgorithm::HybridV2) {
    return fail(invalid(fmt::concat(
        "key_grant: streaming epoch grant MUST use wrap_algorithm v2 (x25519_mlkem768_aes256_gcm_hkdf_sha256), got ",
        json::wire_name(g.wrap_algorithm),
        " \xE2\x80\x94 ZOL \xC2\xA7" "10.5.3 rejects wrap_algorithm: v1 on a streaming epoch grant")));
  }
  if (g.scope != KeyGrantScope::StreamEpoch) {
    return fail(invalid(fmt::concat("key_grant: stream/epoch-addressed grant requires scope=stream_epoch, got ",
                                    json::wire_name(g.scope))));
  }
  return std::optional<KeyGrantPayload>(std::move(g));
}

Result<std::optional<TakedownNoticePayload>, NodeStoreError> validate_takedown_notice_payload(
    std::string_view subject_kind, const json::Value& payload) {
  if (subject_kind != "takedown_notice") return std::optional<TakedownNoticePayload>{};
  auto read = json::decode_value<TakedownNoticePayload>(payload);
  if (!read) return fail(invalid(fmt::concat("takedown_notice payload shape: ", read.error().message())));
  TakedownNoticePayload& t = *read;
  QUARN_NODE_CHECK(check_sha256_hex("content_sha256", t.content_sha256));
  QUARN_NODE_CHECK(not_empty("claimant_key_id", t.claimant_key_id));
  QUARN_NODE_CHECK(not_empty("jurisdiction", t.jurisdiction));
  QUARN_NODE_CHECK(not_empty("claim_text", t.claim_text));
  QUARN_NODE_CHECK(not_empty("good_faith_statement", t.good_faith_statement));
  if (!(t.asserted_at < t.expires_at)) return fail(invalid("takedown_notice: expires_at must be after asserted_at"));
  return std::optional<TakedownNoticePayload>(std::move(t));
}

// A member that is absent or not a string comes back as an empty string, as does everything from a
// payload that is not an object, so the caller cannot tell these cases apart. The hash's form is
// not checked.
std::pair<std::string, std::string> content_and_community_ids(const json::Value& payload) {
  auto member = [&](std::string_view name) {
    const json::Value* v = payload.get(name);
    if (v == nullptr || !v->is_string()) return std::string();
    return std::string(*v->as_string());
  };
  if (!payload.is_object()) return {};
  return {member("content_sha256"), member("community_id")};
}

Result<std::optional<FederationAnnouncementPayload>, NodeStoreError> check_federation_announcement(
    std::string_view subject_kind, const json::Value& payload) {
  using P = AnnouncementPriority;
  using A = AuthorityClass;
  if (subject_kind != "federation_announcement") return std::optional<FederationAnnouncementPayload>{};
  auto read = json::decode_value<FederationAnnouncementPayload>(payload);
  if (!read) return fail(invalid(fmt::concat("federation_announcement payload shape: ", read.error().message())));
  const FederationAnnouncementPayload& a = *read;
  // Rule breaches below carry their own error kind, distinct from the invalid argument given for a
  // payload that does not decode.
  auto mismatch = [](std::string m) {
    return fail(NodeStoreError::federation_announcement_authority_mismatch(std::move(m)));
  };
  // Priority, authority class and kind must all be the carrier values or none of them. With
  // carrier priority and authority but another kind, the first branch refuses; with carrier kind
  // alone, the second does.
  const bool carrier_kind = a.kind.name == AnnouncementKindName::TovrelCarrier;
  if (a.priority == P::TovrelCarrier) {
    if (a.authority_class != A::HumanityTovrel) {
      return mismatch(fmt::concat("priority=tovrel_carrier requires authority_class=humanity_tovrel (got ",
                                  json::wire_name(a.authority_class), ")"));
    }
    if (!carrier_kind) return mismatch("priority=tovrel_carrier requires kind=tovrel_carrier");
  } else {
    if (a.authority_class == A::HumanityTovrel) {
      return mismatch(fmt::concat("authority_class=humanity_tovrel may only sign priority=tovrel_carrier (got ",
                                  json::wire_name(a.priority), ")"));
    }
    if (carrier_kind) return mismatch("kind=tovrel_carrier requires priority=tovrel_carrier");
  }
  // Moved from *read because `a` is a const reference, and moving from that would copy.
  return std::optional<FederationAnnouncementPayload>(std::move(*read));
}

}  // namespace quarn::quarnnode
