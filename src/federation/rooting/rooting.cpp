/*
 * Judges single provenance links and turns chains, verdicts and rejections into JSON and tokens.
 * The header's templates fetch the records from a directory, then pass each link to link_in_force
 * and after that to verify_link_signature; from both, nullopt means the link passed and a
 * rejection ends the check. Records that pass are copied into a ProvenanceChain, which the writers
 * render as compact JSON. The functions share no state and work only on what they are given.
 */
#include "federation/rooting/rooting.hpp"

#include "json/time.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/verify/directory.hpp"
#include "quarn/verify/hybrid.hpp"
#include "util/log.hpp"

namespace quarn::federation::rooting {
namespace {

// Gathers the call operators of several lambdas into one object, so that std::visit picks the
// lambda by the alternative's type. The visits below have no catch-all: a new alternative in
// RootingRejection fails to compile until each of them handles it.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Rewrites the offset only, the instant stays the same: "2024-01-02T03:04:05Z" becomes
// "2024-01-02T03:04:05+00:00". This relies on the formatter ending its text with a one-character
// "Z".
std::string plus_offset_time(Timestamp t) {
  std::string s = json::format_rfc3339(t);
  s.pop_back();  // the "Z"
  return s + "+00:00";
}

// Writes the comma first, so an object must already hold a member when this is called; the callers
// write the first one by hand. The value is written as a JSON string, which is why booleans and
// numbers are appended directly instead.
void member(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(',');
  json::write_string(out, name);
  out.push_back(':');
  json::write_string(out, value);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Either letter case, any even number of digits; the count is checked before the characters.
Result<crypto::Bytes, std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return fail(std::string("Odd number of digits"));
  crypto::Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit(text[i]);
    int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // The high digit is reported first when both are bad. The position counts bytes from 0: "0g"
      // fails with 'g' at position 1.
      std::size_t at = hi < 0 ? i : i + 1;
      // The whole UTF-8 sequence of the offending character.
      std::size_t end = at + 1;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      return fail("Invalid character '" + std::string(text.substr(at, end - at)) + "' at position " +
                  std::to_string(at));
    }
    // The first digit of a pair gives the upper four bits: "3f" is 3 << 4 | 15, which is 63.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

crypto::ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The digest is decoded from stored text and may have any length, so the sizes are compared first;
// without that, std::equal could read past the end of a short one.
bool hashes_to(std::string_view bytes, const crypto::Bytes& digest) {
  auto h = crypto::sha256(view(bytes));
  return digest.size() == h.size() && std::equal(h.begin(), h.end(), digest.begin());
}

}  // namespace

std::string_view RootingRejection::reason() const {
  return std::visit(Overload{
                        [](const UnknownKeyId&) { return std::string_view("unknown_key_id"); },
                        [](const PubkeyMismatch&) { return std::string_view("pubkey_mismatch"); },
                        [](const BrokenProvenanceLink&) { return std::string_view("broken_provenance_link"); },
                        [](const UnsignedProvenanceLink&) { return std::string_view("unsigned_provenance_link"); },
                        [](const NotRootedAtSteward&) { return std::string_view("not_rooted_at_steward"); },
                        [](const CycleDetected&) { return std::string_view("cycle_detected"); },
                        [](const OverDepth&) { return std::string_view("over_depth"); },
                        [](const DirectoryError&) { return std::string_view("directory_error"); },
                        [](const LinkNotInForce&) { return std::string_view("link_not_in_force"); },
                    },
                    v);
}

// The same names as reason() with "rooting_" in front. The two lists are written out separately,
// so a change to one has to be made in the other.
std::string_view RootingRejection::kind() const {
  return std::visit(Overload{
                        [](const UnknownKeyId&) { return std::string_view("rooting_unknown_key_id"); },
                        [](const PubkeyMismatch&) { return std::string_view("rooting_pubkey_mismatch"); },
                        [](const BrokenProvenanceLink&) { return std::string_view("rooting_broken_provenance_link"); },
                        [](const UnsignedProvenanceLink&) {
                          return std::string_view("rooting_unsigned_provenance_link");
                        },
                        [](const NotRootedAtSteward&) { return std::string_view("rooting_not_rooted_at_steward"); },
                        [](const CycleDetected&) { return std::string_view("rooting_cycle_detected"); },
                        [](const OverDepth&) { return std::string_view("rooting_over_depth"); },
                        [](const DirectoryError&) { return std::string_view("rooting_directory_error"); },
                        [](const LinkNotInForce&) { return std::string_view("rooting_link_not_in_force"); },
                    },
                    v);
}

RootingRejection directory_error(const FederationError& e) {
  log::warn(log::kBinding, "provenance walk: directory error",
            {{"error", e.display()}, {"kind", std::string(e.kind())}});
  return RootingRejection{DirectoryError{std::string(e.kind())}};
}

ProvenanceLink provenance_link_from_key_record(const KeyRecord& r) {
  // The values are matched to the fields of ProvenanceLink by position. Many neighbours are
  // strings, so a swapped pair would still compile; keep this order equal to the declaration. The
  // last value marks a key that signed itself.
  return ProvenanceLink{r.key_id,
                        r.pubkey_ed25519_base64,
                        r.pubkey_ml_dsa_65_base64,
                        r.identity_type,
                        r.identity_ref,
                        r.original_content_hash,
                        r.scrub_signature_classical,
                        r.scrub_signature_pqc,
                        r.scrub_key_id,
                        plus_offset_time(r.scrub_timestamp),
                        r.scrub_key_id == r.key_id};
}

ProvenanceChain provenance_chain_from_records(std::string key_id, const std::vector<KeyRecord>& records) {
  ProvenanceChain out;
  out.key_id = std::move(key_id);
  out.chain.reserve(records.size());
  for (const auto& r : records) out.chain.push_back(provenance_link_from_key_record(r));
  // Looks at the last record's identity type and nothing else, so the records must be in walk
  // order and end at the root. An empty list gives false, and the test for it keeps back() from
  // being called on an empty vector.
  out.terminates_at_steward_bootstrap = !records.empty() && records.back().identity_type == "steward";
  return out;
}

void append_provenance_chain(std::string& out, const ProvenanceChain& c) {
  out += "{\"key_id\":";
  json::write_string(out, c.key_id);
  out += ",\"chain\":[";
  for (std::size_t i = 0; i < c.chain.size(); ++i) {
    const ProvenanceLink& l = c.chain[i];
    if (i) out.push_back(',');
    out += "{\"key_id\":";
    json::write_string(out, l.key_id);
    member(out, "pubkey_ed25519_base64", l.pubkey_ed25519_base64);
    if (l.pubkey_ml_dsa_65_base64) member(out, "pubkey_ml_dsa_65_base64", *l.pubkey_ml_dsa_65_base64);
    member(out, "identity_type", l.identity_type);
    member(out, "identity_ref", l.identity_ref);
    member(out, "original_content_hash", l.original_content_hash);
    member(out, "scrub_signature_classical", l.scrub_signature_classical);
    if (l.scrub_signature_pqc) member(out, "scrub_signature_pqc", *l.scrub_signature_pqc);
    member(out, "scrub_key_id", l.scrub_key_id);
    member(out, "scrub_timestamp", l.scrub_timestamp);
    // The literal also closes the link's object, so a new link member has to be written above this
    // line.
    out += l.is_self_signed ? ",\"is_self_signed\":true}" : ",\"is_self_signed\":false}";
  }
  out += c.terminates_at_steward_bootstrap ? "],\"terminates_at_steward_bootstrap\":true}"
                                           : "],\"terminates_at_steward_bootstrap\":false}";
}

std::string write_provenance_chain(const ProvenanceChain& chain) {
  std::string out;
  // A size estimate to save reallocations, not a limit: two links reserve 128 + 1024 = 1152 bytes,
  // and longer text still fits.
  out.reserve(128 + 512 * chain.chain.size());
  append_provenance_chain(out, chain);
  return out;
}

std::string write_rooting_verdict(const RootingVerdict& verdict) {
  std::string out;
  out.reserve(128);
  if (const auto* confirmed = std::get_if<RootingConfirmed>(&verdict)) {
    out.reserve(128 + 512 * confirmed->chain.chain.size());
    out += "{\"verdict\":\"confirmed\",\"chain\":";
    append_provenance_chain(out, confirmed->chain);
    out.push_back('}');
    return out;
  }
  const auto& rejection = std::get<RootingRejection>(verdict);
  out += "{\"verdict\":\"rejected\"";
  // Follows the verdict written just above, as member() needs. The reason tells a reader which of
  // the fields below to expect.
  member(out, "reason", rejection.reason());
  std::visit(Overload{
                 [&](const UnknownKeyId& r) { member(out, "key_id", r.key_id); },
                 [&](const PubkeyMismatch& r) {
                   member(out, "key_id", r.key_id);
                   member(out, "claimed_pubkey_ed25519_base64", r.claimed_pubkey_ed25519_base64);
                   member(out, "directory_pubkey_ed25519_base64", r.directory_pubkey_ed25519_base64);
                 },
                 [&](const BrokenProvenanceLink& r) {
                   member(out, "key_id", r.key_id);
                   member(out, "missing_parent_key_id", r.missing_parent_key_id);
                 },
                 [&](const UnsignedProvenanceLink& r) {
                   member(out, "key_id", r.key_id);
                   member(out, "signed_by_key_id", r.signed_by_key_id);
                   member(out, "detail", r.detail);
                 },
                 [&](const NotRootedAtSteward& r) {
                   member(out, "key_id", r.key_id);
                   member(out, "identity_type", r.identity_type);
                 },
                 [&](const CycleDetected& r) { member(out, "key_id", r.key_id); },
                 [&](const OverDepth& r) { out += ",\"max_depth\":" + std::to_string(r.max_depth); },
                 [&](const DirectoryError& r) { member(out, "detail", r.detail); },
                 [&](const LinkNotInForce& r) {
                   member(out, "key_id", r.key_id);
                   member(out, "detail", r.detail);
                 },
             },
             rejection.v);
  out.push_back('}');
  return out;
}

std::optional<RootingRejection> link_in_force(const KeyRecord& link, const std::vector<Revocation>& revocations,
                                              Timestamp now) {
  // The window includes its start and excludes its end: valid from 10 until 20, a link holds at 10
  // and at 19 but not at 20. Without valid_until it does not expire. This test comes first, so a
  // link that is both expired and revoked is reported as "outside_validity".
  if (now < link.valid_from || (link.valid_until && *link.valid_until <= now)) {
    return RootingRejection{LinkNotInForce{link.key_id, "outside_validity"}};
  }
  for (const auto& r : revocations) {
    // The list may hold revocations of other keys, which are passed over. One dated in the future
    // does not count yet; one effective exactly at `now` does.
    if (r.revoked_key_id == link.key_id && r.effective_at <= now) {
      return RootingRejection{LinkNotInForce{link.key_id, "revoked"}};
    }
  }
  return std::nullopt;
}

// Collects the messages the signature may cover, then tries them in turn against the parent's keys
// until one verifies. The signatures come from the link and the public keys from the parent; for
// the root both arguments are the same record.
std::optional<RootingRejection> verify_link_signature(const KeyRecord& link, const KeyRecord& parent) {
  auto unsigned_link = [&](std::string detail) {
    return RootingRejection{UnsignedProvenanceLink{link.key_id, link.scrub_key_id, std::move(detail)}};
  };
  auto digest = decode_hex(link.original_content_hash);
  if (!digest) return unsigned_link("original_content_hash hex decode: " + digest.error());

  // What the key's holder signed: the envelope in the canonical form its content hash names.
  verify::EnvelopeSigningForms forms = verify::envelope_signing_forms(link.registration_envelope);
  // These views point into `forms` and `digest`, so both must stay alive and unchanged until the
  // loop below is done.
  std::vector<std::string_view> messages;
  if (forms.jcs && hashes_to(*forms.jcs, *digest)) messages.push_back(*forms.jcs);
  // When both canonical forms are the same text the second is skipped, so that one message is not
  // verified twice.
  if ((!forms.jcs || forms.canonical != *forms.jcs) && hashes_to(forms.canonical, *digest)) {
    messages.push_back(forms.canonical);
  }
  // Must come before the hash itself is added. After that the list is never empty, and a signature
  // over the hash would pass even though the stored envelope does not match it.
  if (messages.empty()) return unsigned_link("original_content_hash_mismatch");
  // The decoded bytes, not the hex text. A form has matched by now, so the digest has the full 32
  // bytes of a SHA-256 hash.
  const std::string_view hash_bytes(reinterpret_cast<const char*>(digest->data()), digest->size());
  messages.push_back(hash_bytes);

  // An absent post-quantum signature or key stays nullopt, so the verifier can tell it from an
  // empty one and the policy passed below decides what that means.
  std::optional<std::string_view> pqc_sig;
  if (link.scrub_signature_pqc) pqc_sig = *link.scrub_signature_pqc;
  std::optional<std::string_view> pqc_key;
  if (parent.pubkey_ml_dsa_65_base64) pqc_key = *parent.pubkey_ml_dsa_65_base64;
  std::string_view first_failure;
  for (std::string_view message : messages) {
    auto verified = verify::verify_hybrid(view(message), link.scrub_signature_classical, pqc_sig,
                                          parent.pubkey_ed25519_base64, pqc_key, verify::PolicyEd25519Fallback{},
                                          std::nullopt);
    if (verified) return std::nullopt;
    // Keeps the failure for the envelope form, which is tried first; a later failure over the bare
    // hash does not replace it in the rejection's detail.
    if (first_failure.empty()) first_failure = verified.error().token();
    // Only a signature that does not verify depends on the message; the other failures are the
    // same whatever was signed.
    if (verified.error().kind != verify::HybridVerifyError::Kind::Crypto) break;
  }
  return unsigned_link(std::string(first_failure));
}

}  // namespace quarn::federation::rooting
