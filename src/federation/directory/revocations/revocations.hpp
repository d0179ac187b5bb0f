// Key revocations, written once against FederationDirectory: the argument checks, the signature and
// authority checks every stored revocation passes, the row preparation the two backend writers
// share, the post-quantum completion of a stored row, the JSON form rows are handed out in, and the
// "revoked at T" predicate.
//
// Who may revoke: a key revokes only in its own name (revoking_key_id is scrub_key_id), only while
// it is registered and in force, and only a key it has authority over: itself, or a key whose
// provenance chain (the key that signed its registration, and so on up to the self-signed root)
// passes through it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "federation/directory/directory.hpp"
#include "json/record.hpp"
#include "quarn/crypto/bytes.hpp"

namespace quarn::keyring {
class PqcSigner;
}

namespace quarn::federation {

// ---- the write -------------------------------------------------------------------------------------

// Refusals before anything is read ("federation_invalid_argument" unless stated): U+0000 in any
// text, a revocation_id that is not a UUID (the answer carries its canonical lower-case text), a
// half-completed row (exactly one of scrub_signature_pqc and pqc_completed_at), a region outside
// {us, eu, apac} ("federation_region_rejected").
DirResult<Revocation> check_revocation_arguments(Revocation r);

// The bytes the classical signature covers: the envelope's RFC 8785 form or the system's canonical
// form, whichever the Ed25519 signature verifies over under `ed25519_pubkey_b64`; none when neither.
std::optional<std::string> revocation_signed_bytes(const json::Value& envelope, std::string_view classical_b64,
                                                   std::string_view ed25519_pubkey_b64);

// The directory reads that checking a revocation makes: key records by id, the "revoked at T"
// probe, and the revocations of a key. Each goes to the directory unless the backend read its
// answer ahead (put_*), typically several of them in one round trip; an answer read ahead is the
// one the directory would have given at that moment.
class RevocationReads {
 public:
  explicit RevocationReads(FederationDirectory& dir) : dir_(dir) {}

  DirResult<std::optional<KeyRecord>> key(std::string_view key_id);
  DirResult<bool> revoked_at(std::string_view key_id, Timestamp at);
  DirResult<std::vector<Revocation>> revocations_for(std::string_view key_id);

  void put_key(std::string key_id, DirResult<std::optional<KeyRecord>> answer);
  void put_revoked_at(std::string key_id, Timestamp at, DirResult<bool> answer);
  void put_revocations_for(std::string key_id, DirResult<std::vector<Revocation>> answer);

 private:
  FederationDirectory& dir_;
  std::vector<std::pair<std::string, DirResult<std::optional<KeyRecord>>>> keys_;
  std::vector<std::pair<std::pair<std::string, Timestamp>, DirResult<bool>>> revoked_;
  std::vector<std::pair<std::string, DirResult<std::vector<Revocation>>>> revocations_;
};

// Signer, signatures and authority, all "federation_signature_invalid": revoking_key_id is
// scrub_key_id; that key is registered and in force at `now`; the envelope members that restate a
// column agree with it; the Ed25519 signature verifies over the envelope's canonical bytes; a
// present ML-DSA-65 signature verifies over those bytes followed by the Ed25519 signature under the
// signer's registered ML-DSA-65 key; the signer has authority over the revoked key.
DirResult<void> verify_revocation(RevocationReads& reads, const Revocation& r, Timestamp now);

// A row ready for the insert: row hash computed, content hash decoded.
struct PreparedRevocation {
  Revocation row;
  crypto::Bytes content_hash;
};
DirResult<PreparedRevocation> prepare_revocation_row(Revocation r);

// The backend's part: the anti-rollback lookup and the insert, in one transaction per revoked key.
using RevocationWriter = std::function<DirResult<void>(const PreparedRevocation&)>;

// The whole write: arguments, verification, preparation, then the writer.
// `trust_gate` is the backend's admission check of the revoking key, run once the arguments are read.
// `read_ahead`, when given, may answer verification's reads of the checked row at `now` ahead of it
// (the signing key, its "revoked at now" probe, the revoked key's provenance chain).
using RevocationGate = std::function<DirResult<void>(const Revocation&)>;
using RevocationReadAhead = std::function<void(const Revocation&, Timestamp now, RevocationReads&)>;
DirResult<void> store_revocation(FederationDirectory& dir, Revocation r, const RevocationGate& trust_gate,
                                 const RevocationWriter& write, Timestamp now,
                                 const RevocationReadAhead& read_ahead = {});

// The anti-rollback refusal (the submitted scrub_timestamp is not later than `existing`).
FederationError revocation_rollback(const Revocation& r, Timestamp existing);

// The insert's failure: a foreign-key violation is the caller's, anything else the backend's.
FederationError revocation_insert_failure(bool foreign_key, std::string_view text);

// ---- post-quantum completion -------------------------------------------------------------------

// The row by its canonical id. The backend may answer the completion's other reads (the signing
// key, its revocations) ahead in `reads`.
using RevocationRead =
    std::function<DirResult<std::optional<Revocation>>(std::string_view canonical_id, RevocationReads& reads)>;
// The guarded update ("still pending"); answers the number of rows changed.
using RevocationPqcUpdate = std::function<DirResult<std::int64_t>(const Revocation& completed)>;

// Reads the row, refuses a completed one ("federation_conflict"), verifies the ML-DSA-65 signature
// under the signer's registered ML-DSA-65 key (the signer in force, apart from this very
// revocation) over the bytes the Ed25519 signature covers followed by that signature, then runs
// `update` with the completed row (new instant, new row hash).
//
// `own_pqc_pubkey_b64` is for this engine's own completions (the cold path and the sweep), which
// have just verified the Ed25519 signature under the signer's registered key and signed exactly
// the bytes it covers: there the signer's registered ML-DSA-65 key must be this engine's key, which
// stands in for verifying the engine's own deterministic signature again.
DirResult<void> attach_revocation_pqc(FederationDirectory& dir, std::string_view revocation_id,
                                      std::string_view scrub_signature_pqc, Timestamp now, const RevocationRead& read,
                                      const RevocationPqcUpdate& update,
                                      std::optional<std::string_view> own_pqc_pubkey_b64 = std::nullopt);

// The checks of attach_revocation_pqc before its update: the completed row, to be written by a
// guarded update whose count completion_outcome reads.
DirResult<Revocation> completed_revocation_row(FederationDirectory& dir, std::string_view revocation_id,
                                               std::string_view scrub_signature_pqc, Timestamp now,
                                               const RevocationRead& read,
                                               std::optional<std::string_view> own_pqc_pubkey_b64);
// The answer of a completion whose guarded update changed `changed` rows.
DirResult<void> completion_outcome(std::string_view revocation_id, DirResult<std::int64_t> changed);

// attach_revocation_pqc of several rows of this engine: each checked as that completion alone checks
// it (its rows and reads may have been read ahead by `read`), then the updates of those that pass
// handed to `update_all` together (one answer per row given, in order). One answer per completion, in
// order, each the one attach_revocation_pqc would give.
using RevocationPqcUpdateAll =
    std::function<std::vector<DirResult<std::int64_t>>(std::span<const Revocation> completed)>;
std::vector<DirResult<void>> attach_own_revocation_pqc_each(FederationDirectory& dir,
                                                            std::span<const OwnPqcCompletion> completions,
                                                            std::string_view own_pqc_pubkey_b64, Timestamp now,
                                                            const RevocationRead& read,
                                                            const RevocationPqcUpdateAll& update_all);

// What this engine may complete with its own post-quantum key: the row's classical signature must
// verify under the local Ed25519 key (the signer is this engine). The message the ML-DSA-65
// signature covers: the bytes the classical signature covers followed by that signature. The error
// is a text.
Result<crypto::Bytes, std::string> local_completion_message(std::string_view local_ed25519_pubkey_b64,
                                                            const json::Value& envelope,
                                                            std::string_view scrub_signature_classical);

// The ML-DSA-65 signature of a completion message (local_completion_message), standard Base64.
Result<std::string, std::string> sign_completion_message(const keyring::PqcSigner& signer,
                                                         const crypto::Bytes& message);

// Both in turn: the ML-DSA-65 signature over the bytes the row's classical signature covers followed
// by that signature, standard Base64; the error is a text.
Result<std::string, std::string> local_completion_signature(const keyring::PqcSigner& signer,
                                                            std::string_view local_ed25519_pubkey_b64,
                                                            const json::Value& envelope,
                                                            std::string_view scrub_signature_classical);

// What the cold path logs of one row: the name of its id field, the id, the DEBUG text of a row
// another key signed (left alone) and the WARN text of a failed attach.
struct OwnRowColdPath {
  std::string_view id_field;
  std::string_view id;
  std::string_view skipped_text;
  std::string_view attach_failed_text;
};

// Attaches the ML-DSA-65 signature (standard Base64) beside this engine's ML-DSA-65 public key.
using OwnPqcAttach =
    std::function<DirResult<void>(const std::string& scrub_signature_pqc, const std::string& pqc_pubkey_b64)>;

// The cold path of one revocation or attestation this engine stored: a row whose classical
// signature does not verify under the local Ed25519 key is left alone (DEBUG); otherwise it is
// signed with the local ML-DSA-65 key over the bytes that signature covers followed by it, and
// handed to `attach`. A failure is only logged at WARN ("cold-path PQC sign failed; row stays
// hybrid-pending", or the row's attach text) with the id and the error, and leaves the row pending.
void cold_path_complete_own_row(const keyring::PqcSigner& signer, std::string_view local_ed25519_pubkey_b64,
                                const OwnRowColdPath& row, const json::Value& envelope,
                                std::string_view scrub_signature_classical, const OwnPqcAttach& attach);

// The cold path of one stored revocation: sign with the local key, attach; failures are only
// logged at WARN and leave the row pending.
void cold_path_complete_revocation(FederationDirectory& dir, const keyring::PqcSigner& signer,
                                   std::string_view local_ed25519_pubkey_b64, std::string_view revocation_id,
                                   const json::Value& envelope, std::string_view scrub_signature_classical);

// ---- reads ----------------------------------------------------------------------------------------

// The revocation JSON form: members in declaration order, reason / scrub_signature_pqc /
// pqc_completed_at left out when absent, observed_region when exactly "us"; times in UTC with 0, 3,
// 6 or 9 fraction digits and "Z"; envelope members in byte order; non-ASCII as UTF-8.
void append_revocation_json(std::string& out, const Revocation& r);
std::string revocations_json(std::span<const Revocation> rows);
// The instant form of the JSON output.
void append_revocation_time(std::string& out, Timestamp t);

struct RevocationFilter {
  std::optional<std::string> revoked_key_id;
  std::optional<std::string> revoking_key_id;
  std::optional<bool> pqc_completed;
};

struct RevocationCursor {
  std::string version;
  Timestamp last_revoked_at;
  std::string last_revocation_id;
};

struct RevocationPage {
  std::vector<Revocation> items;
  std::optional<RevocationCursor> next_cursor;
};

std::string revocation_page_json(const RevocationPage& page);

// ---- the predicate --------------------------------------------------------------------------------

// Whether a revocation of `key_id` with effective_at at or before `at` is stored: one probe on the
// (revoked_key_id, effective_at) index, instants compared (FederationDirectory::key_revoked_at).
DirResult<bool> key_revoked_at(FederationDirectory& dir, std::string_view key_id, Timestamp at);

}  // namespace quarn::federation

// The declarations list_revocations' filter and cursor are read by.
template <>
struct quarn::json::Describe<quarn::federation::RevocationFilter> {
  using T = quarn::federation::RevocationFilter;
  static constexpr auto def = json::record<T>(
      "RevocationFilter", json::field("revoked_key_id", &T::revoked_key_id, json::kDefault),
      json::field("revoking_key_id", &T::revoking_key_id, json::kDefault),
      json::field("pqc_completed", &T::pqc_completed, json::kDefault));
};

template <>
struct quarn::json::Describe<quarn::federation::RevocationCursor> {
  using T = quarn::federation::RevocationCursor;
  static constexpr auto def = json::record<T>("RevocationCursor", json::field("version", &T::version),
                                              json::field("last_revoked_at", &T::last_revoked_at),
                                              json::field("last_revocation_id", &T::last_revocation_id));
};
