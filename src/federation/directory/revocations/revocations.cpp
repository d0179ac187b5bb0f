/*
 * Admits signed key revocations into the directory and later completes them with a post-quantum
 * signature. A new row passes argument checks, an optional gate, verification and row hashing in
 * that order, and only then reaches the write callback. Completion reads a pending row back,
 * checks its signing key again, fills in both completion columns and rehashes the row before the
 * update callback runs. Lookups during these checks go through RevocationReads, which prefers
 * answers put there ahead of time over asking the directory. The two signatures are chained:
 * Ed25519 covers the envelope bytes, and ML-DSA-65 covers those same bytes followed by the raw
 * Ed25519 signature.
 */
#include "federation/directory/revocations/revocations.hpp"
#include "federation/directory/revocations/prepared_key.hpp"

#include <unordered_set>

#include "federation/directory/attestations/attestations.hpp"
#include "federation/directory/backends.hpp"
#include "federation/directory/revocations/store.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/keyring/signer.hpp"
#include "quarn/verify/canonical.hpp"
#include "quarn/verify/jcs.hpp"
#include "util/log.hpp"

namespace quarn::federation {
namespace {

// A provenance chain longer than this is not followed further (the rooting walk's bound).
constexpr std::size_t kMaxAuthorityLinks = 64;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Looks through the text columns, the two optional texts and the envelope. It runs on the text as
// given, before the id is canonicalised.
bool revocation_holds_nul(const Revocation& r) {
  for (const std::string* s : {&r.revocation_id, &r.revoked_key_id, &r.revoking_key_id, &r.original_content_hash,
                               &r.scrub_signature_classical, &r.scrub_key_id, &r.observed_region,
                               &r.dizoziz_row_hash}) {
    if (has_nul(*s)) return true;
  }
  if ((r.reason && has_nul(*r.reason)) || (r.scrub_signature_pqc && has_nul(*r.scrub_signature_pqc))) return true;
  return json::contains_nul(r.revocation_envelope);
}

// Borrows the characters without copying, so the text must outlive the view.
crypto::ByteView view(std::string_view s) {
  return crypto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

errors::TimePoint time_point(Timestamp t) {
  return errors::TimePoint(std::chrono::seconds(t.seconds) + std::chrono::nanoseconds(t.nanos));
}

// Validity, revocation and authority refusals in verify_revocation go through here too, so they
// carry the same signature_invalid kind as a bad signature.
FederationError refused(std::string detail) { return FederationError::signature_invalid("revocation: " + detail); }

// A JSON value that is not a string, null included, never equals a column.
bool same_text(const json::Value& v, std::string_view column) {
  auto s = v.as_string();
  return s && *s == column;
}

// Both sides are cut to microseconds first: the column has already been through
// cut_times_to_micros, while the envelope keeps its signed digits. An envelope time ending in
// .1234567 thus agrees with a column ending in .123456. Text that does not parse as a time
// disagrees.
bool same_instant(const json::Value& v, Timestamp column) {
  auto s = v.as_string();
  if (!s) return false;
  auto t = json::parse_rfc3339(*s);
  return t && t->truncated_to_micros() == column.truncated_to_micros();
}

// Only the envelope is signed: a column the envelope restates must say the same.
DirResult<void> check_agreement(const Revocation& r) {
  const json::Value& env = r.revocation_envelope;
  // Without an object there are no restated members to compare. Below, too, a member the envelope
  // leaves out is passed over.
  if (!env.is_object()) return {};
  auto disagree = [](std::string_view member) {
    return fail(refused("column " + std::string(member) + " disagrees with the signed envelope"));
  };
  if (const json::Value* v = env.get("revocation_id")) {
    auto s = v->as_string();
    // The column already holds canonical text, so the envelope's spelling is canonicalised before
    // comparing; otherwise a UUID merely written in another form would be refused.
    auto id = s ? canonical_uuid_text(*s) : std::nullopt;
    if (!id || *id != r.revocation_id) return disagree("revocation_id");
  }
  for (auto [name, column] : {std::pair<std::string_view, const std::string*>{"revoked_key_id", &r.revoked_key_id},
                              {"revoking_key_id", &r.revoking_key_id}}) {
    if (const json::Value* v = env.get(name); v && !same_text(*v, *column)) return disagree(name);
  }
  if (const json::Value* v = env.get("reason")) {
    // JSON null in the envelope stands for an absent reason. Null against a column holding text
    // disagrees, and so does a string against an empty optional.
    bool same = v->is_null() ? !r.reason : (r.reason && same_text(*v, *r.reason));
    if (!same) return disagree("reason");
  }
  for (auto [name, column] : {std::pair<std::string_view, Timestamp>{"revoked_at", r.revoked_at},
                              {"effective_at", r.effective_at}}) {
    if (const json::Value* v = env.get(name); v && !same_instant(*v, column)) return disagree(name);
  }
  return {};
}

// The window includes its start and excludes its end: with valid_from 100 and valid_until 200, a
// key is usable at 100 and at 199 but not at 200. No valid_until means no end.
bool in_window(const KeyRecord& k, Timestamp now) {
  return k.valid_from <= now && (!k.valid_until || *k.valid_until > now);
}

// Whether `revoking` is `revoked` itself or a key on the revoked key's provenance chain.
DirResult<bool> has_authority(RevocationReads& reads, const std::string& revoking, const std::string& revoked) {
  // A key may revoke itself, which needs no lookup.
  if (revoking == revoked) return true;
  std::unordered_set<std::string> seen;
  std::string current = revoked;
  // Each round reads one key and compares its signer. If C was signed by B and B by A, then A
  // revoking C is found in the second round: C gives B, which does not match, then B gives A. A
  // chain that runs past the bound answers false, not an error.
  for (std::size_t i = 0; i < kMaxAuthorityLinks; ++i) {
    // A repeated key means the chain loops. With A signed by B and B signed by A, the third round
    // meets A again and stops.
    if (!seen.insert(current).second) return false;
    auto row = reads.key(current);
    if (!row) return fail(std::move(row.error()));
    // An unregistered key ends the chain without authority, whereas a failed read above is passed
    // on as an error.
    if (!*row) return false;
    const KeyRecord& k = **row;
    // Stopping before the comparison below misses nothing: the root's id was already compared,
    // either in the round that led to it or in the equality test at the top.
    if (k.scrub_key_id == k.key_id) return false;  // the root: the chain ends here
    if (k.scrub_key_id == revoking) return true;
    current = k.scrub_key_id;
  }
  return false;
}

// Whether a revocation of the key other than `except_id` is in force at `now`.
DirResult<bool> revoked_apart_from(RevocationReads& reads, std::string_view key_id, std::string_view except_id,
                                   Timestamp now) {
  auto rows = reads.revocations_for(key_id);
  if (!rows) return fail(std::move(rows.error()));
  for (const auto& r : *rows) {
    // A revocation dated in the future is not yet in force, while one effective exactly at `now`
    // is. The ids are compared as text, so `except_id` must be spelled as the stored rows spell
    // it.
    if (r.revocation_id != except_id && r.effective_at <= now) return true;
  }
  return false;
}

// Checks the second signature over the signed bytes with the decoded Ed25519 signature appended,
// which ties it to that one classical signature. Text that does not decode, a wrong length or an
// error from the verifier all answer false.
bool ml_dsa_verifies(std::string_view pubkey_b64, const std::string& signed_bytes, std::string_view classical_b64,
                     std::string_view pqc_b64) {
  auto pk = crypto::base64_decode(pubkey_b64);
  auto sig = crypto::base64_decode(pqc_b64);
  auto classical = crypto::base64_decode(classical_b64);
  if (!pk || !sig || !classical) return false;
  if (pk->size() != crypto::kMlDsa65PublicKeyBytes || sig->size() != crypto::kMlDsa65SignatureBytes) return false;
  // The layout must match what local_completion_message builds, envelope bytes first and raw
  // signature bytes second; if only one side changed, locally made signatures would stop
  // verifying.
  crypto::Bytes message(signed_bytes.begin(), signed_bytes.end());
  message.insert(message.end(), classical->begin(), classical->end());
  auto ok = crypto::verify_ml_dsa_65(*pk, message, *sig);
  return ok && *ok;
}

}  // namespace

// ---- the reads -------------------------------------------------------------------------------------

namespace {

// Scans in insertion order, so the first answer put for a key wins and a later one for the same
// key is never seen. Null means nothing was read ahead; a stored error or a stored "not found" is
// still an answer and comes back as a non-null pointer. The pointer leads into the container and
// may dangle once an entry is added.
template <class Entries, class Key>
auto* read_ahead_answer(Entries& entries, const Key& key) {
  for (auto& entry : entries) {
    if (entry.first == key) return &entry.second;
  }
  // The cast gives both returns the same deduced type, which a bare nullptr would not. The operand
  // of decltype is not evaluated, so front() is harmless on an empty container.
  return static_cast<decltype(&entries.front().second)>(nullptr);
}

}  // namespace

DirResult<std::optional<KeyRecord>> RevocationReads::key(std::string_view key_id) {
  if (auto* answer = read_ahead_answer(keys_, key_id)) return *answer;
  return dir_.lookup_public_key(key_id);
}

// The instant is part of the lookup key. An answer read ahead for a different `at` is not used,
// and the question goes to the directory instead.
DirResult<bool> RevocationReads::revoked_at(std::string_view key_id, Timestamp at) {
  if (auto* answer = read_ahead_answer(revoked_, std::make_pair(std::string(key_id), at))) return *answer;
  return key_revoked_at(dir_, key_id, at);
}

DirResult<std::vector<Revocation>> RevocationReads::revocations_for(std::string_view key_id) {
  if (auto* answer = read_ahead_answer(revocations_, key_id)) return *answer;
  return dir_.revocations_for(key_id);
}

// Errors are kept like values: a failed read ahead is what key() later returns, without a second
// try.
void RevocationReads::put_key(std::string key_id, DirResult<std::optional<KeyRecord>> answer) {
  keys_.emplace_back(std::move(key_id), std::move(answer));
}

// `at` must be the very instant the check will ask about, or the entry is never matched.
void RevocationReads::put_revoked_at(std::string key_id, Timestamp at, DirResult<bool> answer) {
  revoked_.emplace_back(std::make_pair(std::move(key_id), at), std::move(answer));
}

// revoked_apart_from is what asks for these rows, so they serve the completion path;
// verify_revocation asks revoked_at instead.
void RevocationReads::put_revocations_for(std::string key_id, DirResult<std::vector<Revocation>> answer) {
  revocations_.emplace_back(std::move(key_id), std::move(answer));
}

// Takes the row by value and hands back a normalised one. Later steps rely on that result:
// check_agreement compares against the canonical id, and the row hash is computed from the
// normalised columns.
DirResult<Revocation> check_revocation_arguments(Revocation r) {
  if (revocation_holds_nul(r)) return fail(FederationError::invalid_argument("revocation holds U+0000"));
  auto id = canonical_uuid_text(r.revocation_id);
  if (!id) return fail(FederationError::invalid_argument("revocation_id is not a valid UUID: " + r.revocation_id));
  r.revocation_id = std::move(*id);
  // Neither half-state can complete: a signature without its instant, or an instant without it.
  if (r.scrub_signature_pqc.has_value() != r.pqc_completed_at.has_value()) {
    return fail(FederationError::invalid_argument(
        "scrub_signature_pqc and pqc_completed_at must be given together or not at all"));
  }
  // The match is exact, so "US" or an empty region is rejected.
  if (r.observed_region != "us" && r.observed_region != "eu" && r.observed_region != "apac") {
    return fail(FederationError::region_rejected(r.observed_region));
  }
  // Must come before hashing, so that the hash is taken over the cut times.
  cut_times_to_micros(r);
  return r;
}

// The envelope is signed as one of two serialisations, and the signature itself tells which: JCS
// is tried first, then canonical_bytes. The bytes that verified are returned, not just a yes,
// because the ML-DSA-65 message starts with exactly those bytes. Undecodable text, a key other
// than 32 bytes or a signature other than 64 bytes gives none.
std::optional<std::string> revocation_signed_bytes(const json::Value& envelope, std::string_view classical_b64,
                                                   std::string_view ed25519_pubkey_b64) {
  auto pk = crypto::base64_decode(ed25519_pubkey_b64);
  auto sig = crypto::base64_decode(classical_b64);
  if (!pk || !sig || pk->size() != 32 || sig->size() != 64) return std::nullopt;
  auto verifies = [&](const std::string& bytes) {
    auto ok = crypto::verify_ed25519_strict(*pk, view(bytes), *sig);
    return ok && *ok;
  };
  // An envelope that JCS cannot serialise is not refused here; it still gets its chance under the
  // second form.
  if (auto jcs = verify::jcs_canonicalize(envelope); jcs && verifies(*jcs)) return std::move(*jcs);
  std::string canonical = verify::canonical_bytes(envelope);
  if (verifies(canonical)) return canonical;
  return std::nullopt;
}

// Must accept and refuse the same inputs as the overload taking key text, in the same order of
// serialisations. The key length is tested here because prepared_ed25519_key lets through whatever
// decodes.
std::optional<std::string> revocation_signed_bytes(const json::Value& envelope, std::string_view classical_b64,
                                                   const crypto::Ed25519StrictVerifier* key) {
  auto sig = crypto::base64_decode(classical_b64);
  if (!key || key->public_key().size() != 32 || !sig || sig->size() != 64) return std::nullopt;
  auto verifies = [&](const std::string& bytes) {
    auto ok = key->verify(view(bytes), *sig);
    return ok && *ok;
  };
  if (auto jcs = verify::jcs_canonicalize(envelope); jcs && verifies(*jcs)) return std::move(*jcs);
  std::string canonical = verify::canonical_bytes(envelope);
  if (verifies(canonical)) return canonical;
  return std::nullopt;
}

// Goes from comparisons within the row to key lookups, then signatures, and walks the provenance
// chain last. The first failure is returned; a failed read keeps its own error and is not turned
// into a refusal.
DirResult<void> verify_revocation(RevocationReads& reads, const Revocation& r, Timestamp now) {
  // The signature is checked under scrub_key_id but authority is looked up for revoking_key_id.
  // Without this equality, one key could sign while another key's authority was counted.
  if (r.revoking_key_id != r.scrub_key_id) {
    return fail(refused("revoking_key_id " + r.revoking_key_id + " is not the signing key " + r.scrub_key_id));
  }
  if (auto ok = check_agreement(r); !ok) return ok;
  auto key = reads.key(r.scrub_key_id);
  if (!key) return fail(std::move(key.error()));
  if (!*key) return fail(refused("signing key " + r.scrub_key_id + " is not registered"));
  const KeyRecord& k = **key;
  if (!in_window(k, now)) return fail(refused("signing key " + r.scrub_key_id + " is outside its validity window"));
  // A signing key already revoked at `now` cannot revoke anything, itself included.
  auto revoked = reads.revoked_at(r.scrub_key_id, now);
  if (!revoked) return fail(std::move(revoked.error()));
  if (*revoked) return fail(refused("signing key " + r.scrub_key_id + " is revoked"));
  // Kept for the ML-DSA-65 check below, which needs the exact serialisation that verified.
  auto bytes = revocation_signed_bytes(r.revocation_envelope, r.scrub_signature_classical, k.pubkey_ed25519_base64);
  if (!bytes) return fail(refused("Ed25519 signature does not verify over the envelope"));
  // The second signature is optional at this stage: a row without it is accepted and can be
  // completed later. One that is given must verify.
  if (r.scrub_signature_pqc) {
    if (!k.pubkey_ml_dsa_65_base64) return fail(refused("signing key has no registered ML-DSA-65 key"));
    if (!ml_dsa_verifies(*k.pubkey_ml_dsa_65_base64, *bytes, r.scrub_signature_classical, *r.scrub_signature_pqc)) {
      return fail(refused("ML-DSA-65 signature does not verify"));
    }
  }
  auto authority = has_authority(reads, r.revoking_key_id, r.revoked_key_id);
  if (!authority) return fail(std::move(authority.error()));
  if (!*authority) {
    return fail(refused("key " + r.revoking_key_id + " has no authority over " + r.revoked_key_id +
                        ": it is neither the key nor on its provenance chain"));
  }
  return {};
}

DirResult<PreparedRevocation> prepare_revocation_row(Revocation r) {
  // Emptied first so that a hash supplied by the caller cannot influence the one computed here.
  r.dizoziz_row_hash.clear();
  auto hash = revocation_row_hash(r);
  if (!hash) return fail(std::move(hash.error()));
  r.dizoziz_row_hash = std::move(*hash);
  // The hash text stays in the row and its decoded bytes travel beside it. Bad hex stops the row
  // before the writer sees it.
  auto bytes = crypto::hex_decode(r.original_content_hash);
  if (!bytes) {
    return fail(FederationError::invalid_argument("original_content_hash hex decode: " + bytes.error().message));
  }
  return PreparedRevocation{std::move(r), std::move(*bytes)};
}

// The gate and the read-ahead may both be empty and are then skipped. The gate sees the normalised
// row but runs before any signature is checked, so it must not take the row's claims as proven.
// The writer's result is returned unchanged.
DirResult<void> store_revocation(FederationDirectory& dir, Revocation input, const RevocationGate& trust_gate,
                                 const RevocationWriter& write, Timestamp now, const RevocationReadAhead& read_ahead) {
  auto checked = check_revocation_arguments(std::move(input));
  if (!checked) return fail(std::move(checked.error()));
  if (trust_gate) {
    if (auto ok = trust_gate(*checked); !ok) return ok;
  }
  RevocationReads reads(dir);
  // Gets the same `now` as verify_revocation, which is what lets its revoked_at answers match.
  if (read_ahead) read_ahead(*checked, now, reads);
  if (auto ok = verify_revocation(reads, *checked, now); !ok) return ok;
  auto prepared = prepare_revocation_row(std::move(*checked));
  if (!prepared) return fail(std::move(prepared.error()));
  return write(*prepared);
}

// The stored instant goes first and the offered row's scrub_timestamp second.
FederationError revocation_rollback(const Revocation& r, Timestamp existing) {
  return FederationError::revocation_rollback(r.revoked_key_id, time_point(existing), time_point(r.scrub_timestamp));
}

// A foreign key violation is reported as the caller's bad argument, other insert failures as a
// backend error.
FederationError revocation_insert_failure(bool foreign_key, std::string_view text) {
  if (foreign_key) {
    return FederationError::invalid_argument("FK constraint violated on revocation insert: " + std::string(text));
  }
  return FederationError::backend("insert revocation: " + std::string(text));
}

// ---- post-quantum completion -------------------------------------------------------------------

DirResult<Revocation> completed_revocation_row(FederationDirectory& dir, std::string_view revocation_id,
                                               std::string_view scrub_signature_pqc, Timestamp now,
                                               const RevocationRead& read,
                                               std::optional<std::string_view> own_pqc_pubkey_b64) {
  // Error texts quote the id as the caller wrote it, while the lookup uses the canonical form.
  const std::string given(revocation_id);
  if (auto ok = refuse_nul("scrub_signature_pqc", scrub_signature_pqc); !ok) return fail(std::move(ok.error()));
  auto id = canonical_uuid_text(revocation_id);
  if (!id) return fail(FederationError::invalid_argument("revocation_id uuid: not UUID text: " + given));
  RevocationReads reads(dir);
  // The callback also receives `reads`, so it can put key and revocation answers there while
  // fetching the row.
  auto found = read(*id, reads);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return fail(FederationError::invalid_argument("federation_revocations row " + given + " does not exist"));
  Revocation row = std::move(**found);
  // Either column alone counts as complete. This covers only what was read; a completion that
  // lands afterwards shows up as zero changed rows in completion_outcome.
  if (row.pqc_completed_at || row.scrub_signature_pqc) {
    return fail(FederationError::conflict("federation_revocations row " + given + " is already PQC-complete"));
  }
  auto refuse = [](std::string detail) {
    return fail(FederationError::signature_invalid("revocation pqc completion: " + detail));
  };
  auto key = reads.key(row.scrub_key_id);
  if (!key) return fail(std::move(key.error()));
  if (!*key || !(*key)->pubkey_ml_dsa_65_base64) return refuse("the signing key has no registered ML-DSA-65 key");
  const KeyRecord& k = **key;
  if (!in_window(k, now)) return refuse("the signing key is outside its validity window");
  // A key that revoked itself still completes that very revocation.
  auto revoked = revoked_apart_from(reads, row.scrub_key_id, row.revocation_id, now);
  if (!revoked) return fail(std::move(revoked.error()));
  if (*revoked) return refuse("the signing key is revoked");
  // With an own key given, its Base64 text must equal the registered text exactly, and neither
  // signature is verified on this branch. Without one, both signatures are checked, the Ed25519
  // one first because it yields the bytes for the other.
  if (own_pqc_pubkey_b64) {
    if (*k.pubkey_ml_dsa_65_base64 != *own_pqc_pubkey_b64) {
      return refuse("the signing key's registered ML-DSA-65 key is not this engine's");
    }
  } else {
    auto bytes =
        revocation_signed_bytes(row.revocation_envelope, row.scrub_signature_classical, k.pubkey_ed25519_base64);
    if (!bytes) return refuse("the stored Ed25519 signature does not verify");
    if (!ml_dsa_verifies(*k.pubkey_ml_dsa_65_base64, *bytes, row.scrub_signature_classical, scrub_signature_pqc)) {
      return refuse("ML-DSA-65 signature does not verify");
    }
  }
  row.scrub_signature_pqc = std::string(scrub_signature_pqc);
  row.pqc_completed_at = now.truncated_to_micros();
  // The two columns just set change the row's content, so the old hash is dropped and recomputed
  // after them, again from an emptied hash column.
  row.dizoziz_row_hash.clear();
  auto hash = revocation_row_hash(row);
  if (!hash) return fail(std::move(hash.error()));
  row.dizoziz_row_hash = std::move(*hash);
  return row;
}

// Zero changed rows means the row stopped being pending between the read and the update, which is
// a conflict and not a success.
DirResult<void> completion_outcome(std::string_view revocation_id, DirResult<std::int64_t> changed) {
  if (!changed) return fail(std::move(changed.error()));
  if (*changed == 0) {
    return fail(FederationError::conflict("federation_revocations row " + std::string(revocation_id) +
                                          " was concurrently completed"));
  }
  return {};
}

DirResult<void> attach_revocation_pqc(FederationDirectory& dir, std::string_view revocation_id,
                                      std::string_view scrub_signature_pqc, Timestamp now, const RevocationRead& read,
                                      const RevocationPqcUpdate& update,
                                      std::optional<std::string_view> own_pqc_pubkey_b64) {
  auto row = completed_revocation_row(dir, revocation_id, scrub_signature_pqc, now, read, own_pqc_pubkey_b64);
  if (!row) return fail(std::move(row.error()));
  return completion_outcome(revocation_id, update(*row));
}

// Returns one result for each completion, in input order. Rows are all read and checked first and
// then updated in a single call, so a refused completion does not hold back the rest. Two
// completions of the same row can both pass the checks, leaving the update's counts to decide.
std::vector<DirResult<void>> attach_own_revocation_pqc_each(FederationDirectory& dir,
                                                            std::span<const OwnPqcCompletion> completions,
                                                            std::string_view own_pqc_pubkey_b64, Timestamp now,
                                                            const RevocationRead& read,
                                                            const RevocationPqcUpdateAll& update_all) {
  std::vector<DirResult<void>> out;
  out.reserve(completions.size());
  std::vector<Revocation> completed;
  std::vector<std::size_t> updated;  // the completions whose rows are in `completed`
  for (std::size_t i = 0; i < completions.size(); ++i) {
    auto row = completed_revocation_row(dir, completions[i].revocation_id, completions[i].scrub_signature_pqc, now,
                                        read, own_pqc_pubkey_b64);
    if (!row) {
      out.emplace_back(fail(std::move(row.error())));
      continue;
    }
    // A placeholder success that keeps `out` aligned with the input; it is overwritten once the
    // update has answered.
    out.emplace_back();
    updated.push_back(i);
    completed.push_back(std::move(*row));
  }
  // With nothing to write, the update callback is not called.
  if (completed.empty()) return out;
  auto changed = update_all(completed);
  for (std::size_t j = 0; j < updated.size(); ++j) {
    // Maps the update's answer back to its input. If the second of three completions was refused,
    // `updated` is {0, 2}, so changed[1] belongs to out[2].
    const std::size_t i = updated[j];
    // An update that returns fewer answers than rows leaves the remainder as backend errors, not
    // as successes.
    out[i] = completion_outcome(completions[i].revocation_id,
                                j < changed.size() ? std::move(changed[j])
                                                   : DirResult<std::int64_t>(fail(FederationError::backend(
                                                         "attach_revocation_pqc_signature: no answer"))));
  }
  return out;
}

// Builds what the ML-DSA-65 key signs, but only once the row's Ed25519 signature verifies under
// the local key, so no message is produced for a row signed by someone else.
Result<crypto::Bytes, std::string> local_completion_message(std::string_view local_ed25519_pubkey_b64,
                                                            const json::Value& envelope,
                                                            std::string_view scrub_signature_classical) {
  // Decoded first so that a malformed signature gets its own error text instead of being reported
  // as another engine's.
  auto classical = crypto::base64_decode(scrub_signature_classical);
  if (!classical) return fail("classical_sig base64 decode: " + classical.error().message);
  auto bytes = revocation_signed_bytes(envelope, scrub_signature_classical, local_ed25519_pubkey_b64);
  if (!bytes) return fail(std::string("the row's Ed25519 signature is not this engine's over its envelope"));
  crypto::Bytes message(bytes->begin(), bytes->end());
  message.insert(message.end(), classical->begin(), classical->end());
  return message;
}

// Checks only that the text decodes. A key of the wrong length still yields a verifier, and
// revocation_signed_bytes turns it away later.
std::optional<crypto::Ed25519StrictVerifier> prepared_ed25519_key(std::string_view ed25519_pubkey_b64) {
  auto pk = crypto::base64_decode(ed25519_pubkey_b64);
  if (!pk) return std::nullopt;
  return std::optional<crypto::Ed25519StrictVerifier>(std::in_place, *pk);
}

// A null key ends in the "not this engine's" error, but a signature that does not decode is
// reported ahead of it, as in the overload taking key text.
Result<crypto::Bytes, std::string> local_completion_message(const crypto::Ed25519StrictVerifier* local_key,
                                                            const json::Value& envelope,
                                                            std::string_view scrub_signature_classical) {
  auto classical = crypto::base64_decode(scrub_signature_classical);
  if (!classical) return fail("classical_sig base64 decode: " + classical.error().message);
  auto bytes = revocation_signed_bytes(envelope, scrub_signature_classical, local_key);
  if (!bytes) return fail(std::string("the row's Ed25519 signature is not this engine's over its envelope"));
  crypto::Bytes message(bytes->begin(), bytes->end());
  message.insert(message.end(), classical->begin(), classical->end());
  return message;
}

// Signs the message as given without looking at the row; the ownership check belongs to
// local_completion_message, which must come first.
Result<std::string, std::string> sign_completion_message(const keyring::PqcSigner& signer,
                                                         const crypto::Bytes& message) {
  auto sig = signer.sign(message);
  if (!sig) return fail("sign: " + sig.error().display());
  return crypto::base64_encode(*sig);
}

// The signer is called only after the row has proved to be signed by the local Ed25519 key.
Result<std::string, std::string> local_completion_signature(const keyring::PqcSigner& signer,
                                                            std::string_view local_ed25519_pubkey_b64,
                                                            const json::Value& envelope,
                                                            std::string_view scrub_signature_classical) {
  auto message = local_completion_message(local_ed25519_pubkey_b64, envelope, scrub_signature_classical);
  if (!message) return fail(std::move(message.error()));
  return sign_completion_message(signer, *message);
}

// Reports nothing to its caller: each failure is logged and the row is left without its second
// signature. A row signed elsewhere is expected, so it is logged at debug level and not as a
// warning.
void cold_path_complete_own_row(const keyring::PqcSigner& signer, std::string_view local_ed25519_pubkey_b64,
                                const OwnRowColdPath& row, const json::Value& envelope,
                                std::string_view scrub_signature_classical, const OwnPqcAttach& attach) {
  const std::string id(row.id);
  // A row another key signed is completed by its own holder, never with our key.
  if (crypto::base64_decode(scrub_signature_classical) &&
      !revocation_signed_bytes(envelope, scrub_signature_classical, local_ed25519_pubkey_b64)) {
    log::debug(log::kBinding, std::string(row.skipped_text), {{std::string(row.id_field), id}});
    return;
  }
  // A classical signature that does not decode gets past the test above and fails here, so it is
  // logged as a warning with the decode error and not as another key's row.
  auto sig = local_completion_signature(signer, local_ed25519_pubkey_b64, envelope, scrub_signature_classical);
  if (!sig) {
    log::warn(log::kBinding, "cold-path PQC sign failed; row stays hybrid-pending",
              {{std::string(row.id_field), id}, {"error", sig.error()}});
    return;
  }
  // The public key goes along with the signature so the attaching side can compare it with the key
  // registered for the signer.
  auto pk = signer.public_key();
  if (!pk) {
    log::warn(log::kBinding, "cold-path PQC sign failed; row stays hybrid-pending",
              {{std::string(row.id_field), id}, {"error", "public_key: " + pk.error().display()}});
    return;
  }
  auto attached = attach(*sig, crypto::base64_encode(*pk));
  if (!attached) {
    log::warn(log::kBinding, std::string(row.attach_failed_text),
              {{std::string(row.id_field), id}, {"error", attached.error().display()}});
  }
}

void cold_path_complete_revocation(FederationDirectory& dir, const keyring::PqcSigner& signer,
                                   std::string_view local_ed25519_pubkey_b64, std::string_view revocation_id,
                                   const json::Value& envelope, std::string_view scrub_signature_classical) {
  const OwnRowColdPath row{"revocation_id", revocation_id,
                           "cold-path PQC skipped: revocation not signed by the local identity",
                           "cold-path PQC attach_revocation_pqc_signature failed; row stays hybrid-pending"};
  // The lambda captures by reference, which holds because `attach` is called before
  // cold_path_complete_own_row returns.
  cold_path_complete_own_row(signer, local_ed25519_pubkey_b64, row, envelope, scrub_signature_classical,
                             [&](const std::string& sig, const std::string& pqc_pubkey_b64) {
                               return dir.attach_own_revocation_pqc(revocation_id, sig, pqc_pubkey_b64);
                             });
}

// ---- reads ----------------------------------------------------------------------------------------

void append_revocation_time(std::string& out, Timestamp t) { json::append_rfc3339(out, t); }

// Writes members in a fixed order. An absent reason, second signature or completion time is left
// out altogether, not written as null.
void append_revocation_json(std::string& out, const Revocation& r) {
  auto member = [&](std::string_view name, bool first = false) {
    if (!first) out.push_back(',');
    json::write_string(out, name);
    out.push_back(':');
  };
  auto time = [&](Timestamp t) {
    out.push_back('"');
    append_revocation_time(out, t);
    out.push_back('"');
  };
  out.push_back('{');
  member("revocation_id", true);
  json::write_string(out, r.revocation_id);
  member("revoked_key_id");
  json::write_string(out, r.revoked_key_id);
  member("revoking_key_id");
  json::write_string(out, r.revoking_key_id);
  if (r.reason) {
    member("reason");
    json::write_string(out, *r.reason);
  }
  member("revoked_at");
  time(r.revoked_at);
  member("effective_at");
  time(r.effective_at);
  member("revocation_envelope");
  json::write_value(out, r.revocation_envelope);
  member("original_content_hash");
  json::write_string(out, r.original_content_hash);
  member("scrub_signature_classical");
  json::write_string(out, r.scrub_signature_classical);
  if (r.scrub_signature_pqc) {
    member("scrub_signature_pqc");
    json::write_string(out, *r.scrub_signature_pqc);
  }
  member("scrub_key_id");
  json::write_string(out, r.scrub_key_id);
  member("scrub_timestamp");
  time(r.scrub_timestamp);
  if (r.pqc_completed_at) {
    member("pqc_completed_at");
    time(*r.pqc_completed_at);
  }
  // The default region is omitted too, so a reader has to take a missing member as the default.
  if (!is_default_observed_region(r.observed_region)) {
    member("observed_region");
    json::write_string(out, r.observed_region);
  }
  member("dizoziz_row_hash");
  json::write_string(out, r.dizoziz_row_hash);
  out.push_back('}');
}

// No rows gives "[]".
std::string revocations_json(std::span<const Revocation> rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out.push_back(',');
    append_revocation_json(out, rows[i]);
  }
  out.push_back(']');
  return out;
}

// next_cursor is always present and is null when the page has no cursor, unlike the optional
// members of a row.
std::string revocation_page_json(const RevocationPage& page) {
  std::string out = "{\"items\":";
  out += revocations_json(page.items);
  out += ",\"next_cursor\":";
  if (!page.next_cursor) {
    out += "null";
  } else {
    out += "{\"version\":";
    json::write_string(out, page.next_cursor->version);
    out += ",\"last_revoked_at\":\"";
    append_revocation_time(out, page.next_cursor->last_revoked_at);
    out += "\",\"last_revocation_id\":";
    json::write_string(out, page.next_cursor->last_revocation_id);
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

// RevocationReads::revoked_at falls back to this when no answer was read ahead.
DirResult<bool> key_revoked_at(FederationDirectory& dir, std::string_view key_id, Timestamp at) {
  return dir.key_revoked_at(key_id, at);
}

}  // namespace quarn::federation
