// Engine methods of the operator's peers and deny-list: adding, removing and editing peers through
// the engine's directory, the metadata lookup, and the five deny-list operations.
#include <string>

#include "blackhole/store.hpp"
#include "federation/directory/backends.hpp"
#include "federation/directory/peers/peers.hpp"
#include "federation/records/peer.hpp"
#include "federation/records/peer_shapes.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_args.hpp"
#include "ffi/json_shapes.hpp"
#include "store/common/time.hpp"

namespace quarn::ffi {
namespace {

namespace fed = quarn::federation;
using fed::Timestamp;

using Done = Result<std::monostate, PyErrRecord>;

// Used for arguments refused in this layer, before the directory or a store is called. Errors that
// come back from those calls go through federation_error_to_pyerr instead.
PyErrRecord value_error(std::string text) { return PyErrRecord::make(PyExc::ValueError, std::move(text)); }

// Common tail of the methods that have nothing to return: success becomes the empty monostate,
// failure the mapped Python error. Methods that return a value can't use it and map their errors
// themselves.
Done answer(Result<void, errors::FederationError> r) {
  if (!r) return fail(federation_error_to_pyerr(std::move(r.error())));
  return std::monostate{};
}

// The last instant whose stored text keeps time order (four-digit years): 9999-12-31T23:59:59.999999Z.
const UtcTime kLastOrderedInstant = utc_time(9999, 12, 31, 23, 59, 59, 999'999);

// An RFC 3339 argument as a UTC instant cut to the microsecond; "<name> parse: <reason>" otherwise.
// An instant past the year 9999 (a negative offset on its last day) is out of range: its text would
// no longer sort with the others on SQLite.
Result<Timestamp, PyErrRecord> read_instant(std::string_view name, std::string_view text) {
  // `t` lives to the end of the function, so the view that `reason` takes of its error text is
  // still good when the message is built.
  auto t = parse_rfc3339(text);
  std::string_view reason;
  if (!t) {
    reason = t.error();
  } else if (*t > kLastOrderedInstant) {
    // The comparison is made on the UTC instant, after the offset is applied:
    // 9999-12-31T23:59:59-01:00 is 10000-01-01T00:59:59Z and is refused, though its written year
    // is 9999. The limit itself still passes, because the test is strictly greater.
    reason = kTimeOutOfRange;
  } else {
    return Timestamp::from_sys_micros(*t);
  }
  return fail(value_error(std::string(name) + " parse: " + std::string(reason)));
}

// A JSON argument that must be null or a string.
Result<std::optional<std::string>, PyErrRecord> optional_text_arg(std::string_view name, std::string_view text) {
  // Two layers come back: the Result fails when the text does not decode, while the optional
  // inside a success tells `null` (empty) from `""` (an empty string). A bare my-peer without JSON
  // quotes is not valid JSON and fails.
  return decode_json_arg<std::optional<std::string>>(name, text);
}

// An unknown word stops here with no fallback class, so the directory only ever receives one of
// the enum's values from this path. The refused text is repeated in the message, as in "(got
// friend)".
Result<fed::TrustClass, PyErrRecord> trust_arg(std::string_view wire) {
  auto t = fed::trust_class_from_text(wire);
  if (!t)
    return fail(value_error("trust_wire must be one of 'untrusted' | 'trusted' | 'restricted' | 'blocked' (got " +
                            std::string(wire) + ")"));
  // The message above lists the accepted words by hand, so it must be changed together with
  // trust_class_from_text.
  return *t;
}

// Builds the array by hand in one buffer, to which write_blackhole_record appends each rule. The
// comma goes before every element but the first, so no rules give `[]` and two give `[r0,r1]`. The
// reference describes this output through a separate type, shapes::BlackholeRecord, which has to
// be kept in step with what is written here.
std::string rules_json(const std::vector<fed::BlackholeRecord>& rules) {
  std::string out = "[";
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i) out.push_back(',');
    fed::write_blackhole_record(out, rules[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace

// The table is a function-local static: built on the first call and kept until the program ends,
// so the returned span stays valid. The handlers share one course: decode the arguments, return a
// Python error at once if that fails, then call the backend and map its error. Peer methods go
// through fed::engine_directory, the blackhole ones through engine::with_store. A method's name
// also opens its signature text and is repeated in federation_directory_peers_shapes, so a rename
// touches all three places.
std::span<const MethodDef> peer_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "add_peer_record_json",
          "add_peer_record_json($self, payload_json)\n--\n\n"
          "Federation directory: add a peer record. Atomically inserts a `federation_keys`\n"
          "identity row (unless the key_id is already registered with the same key) and a\n"
          "`federation_peer_metadata` row with the default trust `untrusted`.\n\n"
          "`payload_json`:\n"
          "    {\"key_id\": str, \"pubkey_ed25519_base64\": str, \"identity_type\": str,\n"
          "     \"transport_identity\": str | null}",
          params(str_arg("payload_json")),
          [](engine::Engine& e, std::string_view text) -> Done {
            // Only the JSON shape is judged here. Empty fields, overlong key texts and U+0000 are
            // the business of prepare_peer_add, whose refusals come back as FederationError and
            // pass through `answer`; a decoding error is already a PyErrRecord and is returned as
            // it is.
            auto p = decode_json_arg<fed::AddPeerRecordPayload>("add_peer_record_json", text);
            if (!p) return fail(std::move(p.error()));
            return answer(fed::engine_directory(e)->add_peer_record(p->key_id, p->pubkey_ed25519_base64,
                                                                    p->identity_type,
                                                                    std::move(p->transport_identity)));
          }),
      engine_method<kStorageCall>(
          "remove_peer_record",
          "remove_peer_record($self, key_id, hard)\n--\n\n"
          "Federation directory: remove a peer record. `hard=false`\n"
          "soft-marks `removed_at`; `hard=true` cascades through the FK to\n"
          "delete the federation_keys row (rejected with\n"
          "`federation_hard_remove_with_active_attestations` if there are\n"
          "outstanding attestations).",
          params(key_id_arg("key_id"), bool_arg("hard")),
          [](engine::Engine& e, std::string_view key_id, bool hard) -> Done {
            // Both modes begin from the live row (remove_locked), so removing a peer that is
            // absent or already soft-removed answers peer not found whatever `hard` says. The
            // attestation count is taken only for a hard removal.
            return answer(fed::engine_directory(e)->remove_peer_record(key_id, hard));
          }),
      engine_method<kStorageCall>(
          "update_peer_alias",
          "update_peer_alias($self, key_id, alias_json)\n--\n\n"
          "Federation directory: set peer alias. `alias_json` is the JSON-encoded value\n"
          "('null' or '\"my-peer\"') so that None can be distinguished from the empty string at the wire.",
          params(key_id_arg("key_id"), str_arg("alias_json")),
          [](engine::Engine& e, std::string_view key_id, std::string_view text) -> Done {
            auto alias = optional_text_arg("alias_json", text);
            if (!alias) return fail(std::move(alias.error()));
            // The star opens only the Result. What is passed on is still an optional, so `null`
            // arrives as an empty one and clears the alias, while `""` sets it to an empty string.
            return answer(fed::engine_directory(e)->update_peer_alias(key_id, std::move(*alias)));
          }),
      engine_method<kStorageCall>(
          "update_peer_notes",
          "update_peer_notes($self, key_id, notes_json)\n--\n\n"
          "Federation directory: set peer notes. `notes_json` is the JSON-encoded value\n"
          "('null' or '\"contact ops\"').",
          params(key_id_arg("key_id"), str_arg("notes_json")),
          [](engine::Engine& e, std::string_view key_id, std::string_view text) -> Done {
            // Same null and empty-string rule as the alias. Notes differ in that
            // check_field_update puts no length limit on them, since that limit is for the indexed
            // alias.
            auto notes = optional_text_arg("notes_json", text);
            if (!notes) return fail(std::move(notes.error()));
            return answer(fed::engine_directory(e)->update_peer_notes(key_id, std::move(*notes)));
          }),
      engine_method<kStorageCall>(
          "update_peer_trust",
          "update_peer_trust($self, key_id, trust_wire)\n--\n\n"
          "Federation directory: set peer trust class. `trust_wire` is one of\n"
          "'untrusted', 'trusted', 'restricted' or 'blocked' (lower case); any other\n"
          "value raises `ValueError`. Nothing is coerced.",
          params(key_id_arg("key_id"), str_arg("trust_wire")),
          [](engine::Engine& e, std::string_view key_id, std::string_view wire) -> Done {
            // The trust word arrives bare, not as JSON: the caller passes trusted, where an alias
            // needs its own quotes inside the text. Decoding it as JSON would refuse every valid
            // word.
            auto trust = trust_arg(wire);
            if (!trust) return fail(std::move(trust.error()));
            return answer(fed::engine_directory(e)->update_peer_trust(key_id, *trust));
          }),
      engine_method<kStorageCall>(
          "update_peer_policy",
          "update_peer_policy($self, key_id, policy_json)\n--\n\n"
          "Federation directory: set peer policy blob. `policy_json` is the JSON text of any\n"
          "JSON value, which the store keeps; its shape belongs to the consumer.",
          params(key_id_arg("key_id"), str_arg("policy_json")),
          [](engine::Engine& e, std::string_view key_id, std::string_view text) -> Done {
            // The target type is json::Value, not an optional, so `null` is an ordinary policy
            // value here and not a missing one. The directory gets the parsed value and not the
            // caller's text, which is why the spacing of the argument is not kept.
            auto policy = decode_json_arg<json::Value>("policy_json", text);
            if (!policy) return fail(std::move(policy.error()));
            return answer(fed::engine_directory(e)->update_peer_policy(key_id, std::move(*policy)));
          }),
      engine_method<kStorageCall>(
          "peer_metadata_for_json",
          "peer_metadata_for_json($self, key_id)\n--\n\n"
          "Read a peer metadata row: the JSON-encoded `PeerMetadataRow` (alias, trust, notes,\n"
          "policy_blob, transport_identity, timestamps and dizoziz_row_hash) for active peers,\n"
          "None for non-existent or soft-removed peers. The transport consumer reads\n"
          "`policy_blob.cohort_scope` for its cohort-scope enforcement.",
          params(key_id_arg("key_id")),
          [](engine::Engine& e, std::string_view key_id) -> Result<std::optional<std::string>, PyErrRecord> {
            // Three outcomes are kept apart: a failed read raises, an absent or soft-removed peer
            // gives None, and a live peer gives its JSON. The updates differ: for them a missing
            // peer is an error.
            auto row = fed::engine_directory(e)->peer_metadata_for(key_id);
            if (!row) return fail(federation_error_to_pyerr(std::move(row.error())));
            if (!*row) return std::optional<std::string>{};
            // The first star opens the Result, the second the optional; both were checked above.
            return std::optional<std::string>(fed::peer_metadata_row_to_json(**row));
          }),
      engine_method<kStorageCall>(
          "blackhole_list_json",
          "blackhole_list_json($self)\n--\n\n"
          "List every blackhole rule. Returns a JSON string carrying a list of `BlackholeRecord`\n"
          "objects, with identity_hash rendered as a Base64 standard-alphabet string rather than\n"
          "an array of integers.",
          params(),
          [](engine::Engine& e) -> Result<std::string, PyErrRecord> {
            // The lambda takes `auto&` so that one body serves whichever store type with_store
            // hands it. The rules are returned by the call and turned into JSON only after it has
            // ended.
            auto rules = engine::with_store<blackhole::Store>(e.backend(), [](auto& store) { return store.list(); });
            if (!rules) return fail(federation_error_to_pyerr(std::move(rules.error())));
            return rules_json(*rules);
          }),
      engine_method<kStorageCall>(
          "blackhole_upsert",
          "blackhole_upsert($self, identity_hash, until_iso, reason)\n--\n\n"
          "Federation blackhole rules: insert the rule of a 16-byte transport identity hash, or\n"
          "revise the existing one (until and reason replaced; added_at and hits kept).\n"
          "`until_iso` is an RFC 3339 instant or None for a permanent rule; `reason` is text or None.",
          params(bytes_arg("identity_hash"), nullable_str_arg("until_iso"), nullable_str_arg("reason")),
          [](engine::Engine& e, BytesView hash, std::optional<std::string_view> until_iso,
             std::optional<std::string_view> reason) -> Done {
            // Empty means a permanent rule, so this may stay empty only when the caller passed
            // None. A text that does not parse returns below before the store is reached; carrying
            // on with an empty `until` would turn a mistyped expiry into a rule that never ends.
            std::optional<Timestamp> until;
            if (until_iso) {
              auto t = read_instant("until_iso", *until_iso);
              if (!t) return fail(std::move(t.error()));
              until = *t;
            }
            // None stays empty while an empty text becomes an empty string. On an existing rule
            // the reason is replaced like `until`, so None does not mean "leave the old reason".
            std::optional<std::string> why;
            if (reason) why.emplace(*reason);
            return answer(engine::with_store<blackhole::Store>(
                e.backend(), [&](auto& rules) { return rules.upsert(hash, until, why); }));
          }),
      engine_method<kStorageCall>(
          "blackhole_remove",
          "blackhole_remove($self, identity_hash)\n--\n\n"
          "Federation blackhole rules: drop the rule of a 16-byte transport identity hash; no rule\n"
          "is no error.",
          params(bytes_arg("identity_hash")),
          [](engine::Engine& e, BytesView hash) -> Done {
            // The store's result carries no count, so the caller is not told whether a rule was
            // there to drop.
            return answer(
                engine::with_store<blackhole::Store>(e.backend(), [&](auto& rules) { return rules.remove(hash); }));
          }),
      engine_method<kStorageCall>(
          "blackhole_record_hit",
          "blackhole_record_hit($self, identity_hash)\n--\n\n"
          "Federation blackhole rules: increment the hit counter for a\n"
          "rule. Race-tolerant: silent no-op when no rule exists for\n"
          "`identity_hash`.",
          params(bytes_arg("identity_hash")),
          [](engine::Engine& e, BytesView hash) -> Done {
            // Success likewise says nothing about whether a hit was counted, because a missing
            // rule is answered the same way as a present one.
            return answer(
                engine::with_store<blackhole::Store>(e.backend(), [&](auto& rules) { return rules.record_hit(hash); }));
          }),
      engine_method<kStorageCall>(
          "blackhole_prune_expired_iso",
          "blackhole_prune_expired_iso($self, now_iso)\n--\n\n"
          "Federation blackhole rules: drop every rule whose `until` is\n"
          "in the past relative to `now_iso`. Permanent rules (`until IS\n"
          "NULL`) are NEVER pruned. Returns the rows-affected count.",
          params(str_arg("now_iso")),
          [](engine::Engine& e, std::string_view now_iso) -> Result<std::uint64_t, PyErrRecord> {
            // The caller supplies the clock. Reading it through read_instant gives it the same
            // microsecond cut and upper limit as the `until` values set by blackhole_upsert, so
            // the two are compared in one form.
            auto now = read_instant("now_iso", now_iso);
            if (!now) return fail(std::move(now.error()));
            auto n = engine::with_store<blackhole::Store>(e.backend(),
                                                          [&](auto& rules) { return rules.prune_expired(*now); });
            // Mapped here and not by `answer`, because this method has a count to return on
            // success.
            if (!n) return fail(federation_error_to_pyerr(std::move(n.error())));
            return *n;
          }),
  };
  return k;
}

// Passes the function and not its result. The object is constructed at start-up and not read in
// this code. Its key, "federation.directory.peers", is the one kShapes uses below.
const EngineMethodTables kRegistered{"federation.directory.peers", "peers and blocklist", peer_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// The text of an alias or of notes: a JSON string, or null for none (optional_text_arg).
struct TextOrNull {};
}  // namespace
}  // namespace quarn::ffi

// A specialization of a quarn::json template cannot be declared inside quarn::ffi, so that
// namespace is closed above and opened again below. TextOrNull sits in an unnamed namespace but
// can still be named as quarn::ffi::TextOrNull within this translation unit.
template <>
struct quarn::json::TypeWording<quarn::ffi::TextOrNull> {
  // The wording is fixed and refers to no other shape, so the ShapeSet goes unused.
  static std::string text(ShapeSet&) { return "string or null"; }
};

namespace quarn::ffi {
namespace {
// Lists only arguments and results that are JSON text; plain ones such as key_id, trust_wire or
// until_iso have no entry. Method and argument names are strings that must match those in
// peer_methods. TextOrNull stands in for the std::optional<std::string> that optional_text_arg
// really decodes, so a change to what that accepts needs a change of wording too.
void federation_directory_peers_shapes(MethodShapes& s) {
  s.takes<fed::AddPeerRecordPayload>("add_peer_record_json", "payload_json")
      .takes<TextOrNull>("update_peer_alias", "alias_json")
      .takes<TextOrNull>("update_peer_notes", "notes_json")
      .takes<json::Value>("update_peer_policy", "policy_json")
      .returns<federation::PeerMetadataRow>("peer_metadata_for_json")
      .returns<std::vector<federation::shapes::BlackholeRecord>>("blackhole_list_json");
}
}  // namespace
// Uses the same key as kRegistered, so the shapes and the methods they describe carry one name.
const EngineShapeTables kShapes{"federation.directory.peers", federation_directory_peers_shapes};

}  // namespace quarn::ffi
