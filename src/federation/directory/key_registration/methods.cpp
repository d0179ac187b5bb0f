// Engine methods of federation key registration: the key write, self registration, the
// registration gate, deregistration, post-quantum completion, the agent key table, and the key
// lookup they are read back with.
#include <chrono>
#include <memory>

#include "engine/tasks.hpp"
#include "federation/directory/agent_keys/agent_keys.hpp"
#include "federation/directory/backends.hpp"
#include "federation/directory/key_registration/key_registration.hpp"
#include "federation/directory/revocations/submit.hpp"
#include "federation/records/key_record.hpp"
#include "federation/records/revocation.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "ffi/pyvalue.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/keyring/signer.hpp"
#include "quarn/verify/canonical.hpp"
#include "signing/local_signer.hpp"

namespace quarn::ffi {
namespace {

namespace fed = ::quarn::federation;
using errors::FederationError;

// Sent as a ValueError by register_self before it reads any argument, so a missing signer is
// reported ahead of a malformed valid_until or envelope.
constexpr const char* kNoLocal =
    "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)";

// Malformed arguments and a missing local signer become ValueError; failures of local signing or
// of the agent key backend become RuntimeError. Directory errors go through the shared mapping in
// fed_error instead.
PyErrRecord value_error(std::string text) { return PyErrRecord::make(PyExc::ValueError, std::move(text)); }
PyErrRecord runtime_error(std::string text) { return PyErrRecord::make(PyExc::RuntimeError, std::move(text)); }
PyErrRecord fed_error(FederationError e) { return federation_error_to_pyerr(std::move(e)); }

// The search covers the view's full length, so the three characters "k\0x" answer true. A C string
// function would stop after "k" and miss the rest.
bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// What the cold path needs of one written row, taken before the write.
struct ColdPathHandOff {
  std::string key_id;
  json::Value envelope;
  std::string scrub_signature_classical;
  // Shared ownership keeps the signer alive until the completion has run, even if the engine lets
  // go of its own reference meanwhile.
  std::shared_ptr<keyring::PqcSigner> signer;
  // Kept beside key_id because the two can differ: put_public_key also stores records of other
  // keys, and the completion compares the ids to leave those rows alone.
  std::string local_key_id;
};

// Answers nothing when the engine has no local signer, or one without a post-quantum signer;
// write_key then skips the completion. Whose key the record holds is not tested here, so a peer's
// record gets a hand-off too and is sorted out in cold_path_complete_key.
std::optional<ColdPathHandOff> cold_path_hand_off(engine::Engine& e, const fed::KeyRecord& r) {
  const auto& local = e.local_signer();
  if (!local || !local->pqc_signer()) return std::nullopt;
  return ColdPathHandOff{r.key_id, r.registration_envelope, r.scrub_signature_classical, local->pqc_signer(),
                         local->key_id()};
}

// The write path shared by put_public_key and register_self_federation_key: the envelope checks,
// the key write, then the post-quantum completion of the written row.
Result<std::monostate, PyErrRecord> write_key(engine::Engine& e, fed::KeyRecord record) {
  // Has to come first: put_public_key below takes the record by move, and its strings and envelope
  // can no longer be relied on after that. The hand-off carries its own values.
  auto hand_off = cold_path_hand_off(e, record);
  auto directory = fed::engine_directory(e);
  // Reads the record before it is moved. A refusal returns here, so neither the insert nor the
  // completion runs. A record without its post-quantum half passes this check, which is what lets
  // register_self write first and have that half added afterwards.
  if (auto ok = fed::verify_key_record_for_write(*directory, record, json::now_utc()); !ok) {
    return fail(fed_error(std::move(ok.error())));
  }
  // An insert error also ends the call before the completion, so no post-quantum signature is made
  // for a row that this call failed to write.
  if (auto ok = directory->put_public_key(std::move(record)); !ok) return fail(fed_error(std::move(ok.error())));
  // The post-quantum half is attached before the call returns: a caller that reads the key back
  // (or verifies against it) right after the write sees the row as it stays, never a row that a
  // background task completes under it a moment later. A failed completion is logged and left to
  // the sweep; the write itself has succeeded.
  if (hand_off) {
    fed::cold_path_complete_key(*directory, *hand_off->signer, hand_off->local_key_id, hand_off->key_id,
                                hand_off->envelope, hand_off->scrub_signature_classical);
  }
  return std::monostate{};
}

// Unwraps a text of the form {"record": {...}} to the inner record. This is decoding alone: no
// hash or signature is checked, so callers must pass the result on to write_key or to the
// registration gate, which do check them.
Result<fed::KeyRecord, PyErrRecord> read_signed_key_record(std::string_view text) {
  auto signed_record = fed::signed_key_record_from_json(text);
  if (!signed_record) return fail(value_error("SignedKeyRecord JSON decode: " + signed_record.error().message()));
  return std::move(signed_record->record);
}

// The argument's name goes into the error text, so one helper serves valid_until and expires_at.
// Digits below a microsecond are cut, not rounded: 12:00:00.1234567Z becomes 12:00:00.123456Z.
// PostgreSQL timestamps keep whole microseconds, so a finer value would not read back equal.
Result<json::Timestamp, PyErrRecord> read_time(std::string_view name, std::string_view text) {
  auto t = json::parse_rfc3339(text);
  if (!t) return fail(value_error(std::string(name) + " must be ISO-8601 (got " + std::string(text) + "): " + t.error()));
  return t->truncated_to_micros();
}

// Builds a record signed by the engine's own key: the envelope is put in canonical form, those
// bytes are signed and hashed, and the record then takes the same route as one passed to
// put_public_key, verification included. Arguments are read before anything is signed, so a bad
// one costs no signature and leaves no row.
Result<std::string, PyErrRecord> register_self(engine::Engine& e, std::string_view identity_type,
                                               std::string_view identity_ref, std::optional<std::string_view> valid_until,
                                               std::optional<std::string_view> envelope_json,
                                               std::optional<std::vector<std::string>> roles) {
  const auto& local = e.local_signer();
  if (!local) return fail(value_error(kNoLocal));
  // Stays empty when no valid_until is given, and the record is then written without an end of
  // validity.
  std::optional<json::Timestamp> until;
  if (valid_until) {
    auto t = read_time("valid_until", *valid_until);
    if (!t) return fail(std::move(t.error()));
    until = *t;
  }
  // The default is an empty object, which has no members that could contradict the record. An
  // envelope from the caller may carry some, such as key_id or identity_type; write_key's envelope
  // check refuses the record if they differ from the values set below.
  json::Value envelope{json::Object()};
  if (envelope_json) {
    auto v = json::parse(*envelope_json);
    if (!v) return fail(value_error("registration_envelope JSON decode: " + v.error().message()));
    envelope = std::move(*v);
  }
  // Must be taken before the envelope is moved into the record further down. The signature and the
  // content hash are both made over these same bytes; hashing another form of the envelope would
  // break the match that verification looks for.
  std::string canonical = verify::canonical_bytes(envelope);
  // A view into `canonical`, not a copy: that string must stay alive and unchanged until the hash
  // below has been computed.
  crypto::ByteView bytes(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size());
  auto sig = local->sign_ed25519(bytes);
  if (!sig) return fail(runtime_error("local_sign: " + sig.error().display()));
  // One clock reading serves both valid_from and scrub_timestamp, so the two instants in the
  // record are equal.
  json::Timestamp now = json::now_utc();
  fed::KeyRecord r;
  r.key_id = local->key_id();
  r.pubkey_ed25519_base64 = crypto::base64_encode(local->public_key());
  // Names the algorithm of the finished row. Here just the Ed25519 half is filled in; write_key
  // adds the ML-DSA-65 half if the local signer can produce one, and otherwise the row stays
  // pending.
  r.algorithm = "hybrid";
  r.identity_type = std::string(identity_type);
  r.identity_ref = std::string(identity_ref);
  r.valid_from = now;
  r.valid_until = until;
  r.registration_envelope = std::move(envelope);
  // A SHA-256 digest is 32 bytes, so this text has 64 hexadecimal characters; the key write
  // decodes it back to bytes for its column.
  r.original_content_hash = crypto::sha256_hex(bytes);
  r.scrub_signature_classical = crypto::base64_encode(*sig);
  // The signer's id equals the key's own id, which is what makes the record self-signed.
  r.scrub_key_id = r.key_id;
  r.scrub_timestamp = now;
  // A missing list and an empty one end up the same in storage, because both insert steps write
  // NULL when roles is empty.
  if (roles) r.roles = std::move(*roles);
  // The record travels as its JSON text through the same reader as put_public_key's argument.
  auto record = read_signed_key_record("{\"record\":" + fed::key_record_to_json(r) + "}");
  if (!record) return fail(std::move(record.error()));
  auto written = write_key(e, std::move(*record));
  if (!written) return fail(std::move(written.error()));
  return local->key_id();
}

// A rotation collision is an ordinary answer here, not an exception, so a Python caller has to
// read "status" to learn that its key was not accepted.
PyValue registration_dict(const fed::PublicKeyRegistration& outcome, std::string_view key_id) {
  PyValue d = PyValue::dict();
  if (std::holds_alternative<fed::KeyRegistered>(outcome)) {
    d.set("status", PyValue::str("registered"));
  } else if (std::holds_alternative<fed::KeyAlreadyRegistered>(outcome)) {
    d.set("status", PyValue::str("already_registered"));
  } else {
    d.set("status", PyValue::str("rotation_collision"));
  }
  d.set("key_id", PyValue::str(std::string(key_id)));
  // The fingerprint entry exists for a collision alone. Callers should test "status" first, since
  // indexing the dict for it after the other two outcomes raises KeyError.
  if (auto* c = std::get_if<fed::KeyRotationCollision>(&outcome)) {
    d.set("existing_key_fingerprint", PyValue::str(c->existing_key_fingerprint));
  }
  return d;
}

}  // namespace

std::span<const MethodDef> directory_methods() {
  // Static because the returned span points into this array; an ordinary local array would be gone
  // once the function returned.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "put_public_key",
          "put_public_key($self, signed_key_record_json)\n--\n\nFederation directory: store a signed key record "
          "(a SignedKeyRecord JSON text). Its content hash and signature are verified first; a record without its "
          "ML-DSA-65 half is stored hybrid-pending.",
          params(str_arg("signed_key_record_json")),
          [](engine::Engine& e, std::string_view text) -> Result<std::monostate, PyErrRecord> {
            auto record = read_signed_key_record(text);
            if (!record) return fail(std::move(record.error()));
            return write_key(e, std::move(*record));
          }),
      engine_method<kStorageCall>(
          "register_self_federation_key",
          "register_self_federation_key($self, identity_type, identity_ref, valid_until=None, "
          "registration_envelope_json=None, roles=None)\n--\n\nRegister the engine's local Ed25519 identity as a "
          "self-signed, hybrid-pending federation key; returns its key id.",
          params(str_arg("identity_type"), str_arg("identity_ref"), opt_str_arg("valid_until"),
                 opt_str_arg("registration_envelope_json"), opt_str_list_arg("roles")),
          [](engine::Engine& e, std::string_view identity_type, std::string_view identity_ref,
             std::optional<std::string_view> valid_until, std::optional<std::string_view> envelope,
             std::optional<std::vector<std::string>> roles) -> Result<std::string, PyErrRecord> {
            return register_self(e, identity_type, identity_ref, valid_until, envelope, std::move(roles));
          }),
      engine_method<kStorageCall>(
          "register_federation_key",
          "register_federation_key($self, signed_key_record_json)\n--\n\nRegister a fully signed federation key: "
          "the envelope hash and the hybrid signature are verified under the strict policy before it is stored.",
          params(str_arg("signed_key_record_json")),
          [](engine::Engine& e, std::string_view text) -> Result<std::monostate, PyErrRecord> {
            auto record = read_signed_key_record(text);
            if (!record) return fail(std::move(record.error()));
            auto directory = fed::engine_directory(e);
            // Does not go through write_key: the gate demands a record whose hybrid signature is
            // already complete, so there is no post-quantum half left for the cold path to add.
            if (auto ok = fed::register_federation_key(*directory, std::move(*record), json::now_utc()); !ok) {
              return fail(fed_error(std::move(ok.error())));
            }
            return std::monostate{};
          }),
      engine_method<kStorageCall>(
          "deregister_federation_key",
          "deregister_federation_key($self, signed_revocation_json)\n--\n\nWithdraw a federation key by storing a "
          "signed revocation of it (a SignedRevocation JSON text).",
          params(str_arg("signed_revocation_json")),
          [](engine::Engine& e, std::string_view text) { return submit_revocation(e, text); }),
      engine_method<kStorageCall>(
          "register_public_key",
          "register_public_key($self, signature_key_id, public_key_b64, algorithm=None, description=None, "
          "expires_at=None, added_by=None)\n--\n\nRegister an agent's Ed25519 verification key; returns a dict "
          "with \"status\" (registered, already_registered or rotation_collision) and \"key_id\".",
          params(key_id_arg("signature_key_id"), str_arg("public_key_b64"), opt_str_arg("algorithm"),
                 opt_str_arg("description"), opt_str_arg("expires_at"), opt_str_arg("added_by")),
          [](engine::Engine& e, std::string_view key_id, std::string_view public_key,
             std::optional<std::string_view> algorithm, std::optional<std::string_view> description,
             std::optional<std::string_view> expires_at,
             std::optional<std::string_view> added_by) -> Result<PyValue, PyErrRecord> {
            fed::AgentKeyInput in;
            in.key_id = std::string(key_id);
            in.public_key_base64 = std::string(public_key);
            // Optional arguments are assigned only when given, so an absent algorithm keeps
            // whatever default AgentKeyInput declares.
            if (algorithm) in.algorithm = std::string(*algorithm);
            if (description) in.description = std::string(*description);
            if (added_by) in.added_by = std::string(*added_by);
            if (expires_at) {
              auto t = read_time("expires_at", *expires_at);
              if (!t) return fail(std::move(t.error()));
              in.expires_at = *t;
            }
            // A text column cannot keep U+0000; a bound parameter would be cut at it.
            for (std::string_view s : {std::string_view(in.key_id), std::string_view(in.public_key_base64),
                                       std::string_view(in.algorithm)}) {
              if (holds_nul(s)) return fail(value_error("register: text holds U+0000"));
            }
            // These two may be absent, so each is tested for a value before it is read. The expiry
            // needs no such check, as it is already a parsed instant and no longer text.
            if ((in.description && holds_nul(*in.description)) || (in.added_by && holds_nul(*in.added_by))) {
              return fail(value_error("register: text holds U+0000"));
            }
            // Goes to the backend and not to the federation directory: an agent key comes as plain
            // arguments without a signed record, so there is no envelope or signature for
            // write_key or the gate to verify.
            auto outcome = fed::register_tovrel_public_key(e.backend(), in);
            if (!outcome) return fail(runtime_error("register: backend: " + outcome.error()));
            return registration_dict(*outcome, key_id);
          }),
      engine_method<kStorageCall>(
          "attach_key_pqc_signature",
          "attach_key_pqc_signature($self, key_id, pubkey_ml_dsa_65_base64, scrub_signature_pqc)\n--\n\nComplete a "
          "hybrid-pending key row with its ML-DSA-65 half, after verifying it over the row's envelope and Ed25519 "
          "signature.",
          params(key_id_arg("key_id"), str_arg("pubkey_ml_dsa_65_base64"), str_arg("scrub_signature_pqc")),
          [](engine::Engine& e, std::string_view key_id, std::string_view pk,
             std::string_view sig) -> Result<std::monostate, FederationError> {
            auto ok = fed::engine_directory(e)->attach_key_pqc_signature(key_id, pk, sig);
            // The FederationError is returned as it is, without fed_error, because this method
            // declares it as its error type; lookup_public_key does the same.
            if (!ok) return fail(std::move(ok.error()));
            return std::monostate{};
          }),
  };
  return k;
}

const EngineMethodTables kRegistered{"federation.directory.key_registration", "federation key registration",
                                     directory_methods};

// The methods of this file that the README lists under "federation key lookup and identity occurrences".
std::span<const MethodDef> directory_methods_lookup() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "lookup_public_key",
          "lookup_public_key($self, key_id)\n--\n\nFederation directory: lookup a public key by `key_id`.\n"
          "Returns the JSON-encoded `KeyRecord` string, or `None`.",
          params(key_id_arg("key_id")),
          [](engine::Engine& e, std::string_view key_id) -> Result<std::optional<std::string>, FederationError> {
            auto found = fed::engine_directory(e)->lookup_public_key(key_id);
            if (!found) return fail(std::move(found.error()));
            // Two layers are opened in turn: a failed read is an error, while a key that does not
            // exist is a normal answer and becomes None. The double dereference below relies on
            // both tests having passed.
            if (!*found) return std::optional<std::string>();
            return std::optional<std::string>(fed::key_record_to_json(**found));
          }),
  };
  return k;
}

const EngineMethodTables kRegisteredLookup{"federation.directory.key_registration.lookup",
                                           "federation key lookup and identity occurrences", directory_methods_lookup};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp), and what
// the reference says beside the agent key table: trace ingest does not read it.
namespace {
constexpr std::string_view kAgentKeyTableNote =
    "Trace ingest does not read this table: `receive_and_dizoziz` (and `verify_trace`) look a trace's "
    "`signature_key_id` up among the federation keys, which `register_federation_key` (a signed hybrid key "
    "record) and `register_self_federation_key` (this engine's local identity) write. A trace signed by a key "
    "registered here alone is refused `ValueError('verify_unknown_key')`.";

// Method and argument names are repeated here as plain strings, and the compiler does not tie them
// to the tables above. Renaming a method or an argument there means changing it here as well.
void federation_directory_key_registration_shapes(MethodShapes& s) {
  s.notes("register_public_key", kAgentKeyTableNote);
  s.takes<federation::SignedKeyRecord>("put_public_key", "signed_key_record_json")
      .takes<json::Value>("register_self_federation_key", "registration_envelope_json")
      .takes<federation::SignedKeyRecord>("register_federation_key", "signed_key_record_json")
      .takes<federation::SignedRevocation>("deregister_federation_key", "signed_revocation_json")
      .returns<federation::KeyRecord>("lookup_public_key");
}
}  // namespace
const EngineShapeTables kShapes{"federation.directory.key_registration", federation_directory_key_registration_shapes};

}  // namespace quarn::ffi
