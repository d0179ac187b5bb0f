// The thirteen cohort methods of the engine. Each reads its cohort word, decodes its JSON
// arguments in the order of its signature (the first failure is raised, before any storage work),
// then runs one operation of the engine's directory; the frame releases the interpreter lock
// around the whole body and maps a directory failure to its kind token.
#include <optional>
#include <string>
#include <vector>

#include "federation/directory/cohorts/cohorts.hpp"
#include "federation/directory/directory.hpp"
#include "federation/directory/types.hpp"
#include "federation/records/family.hpp"
#include "federation/records/key_record.hpp"
#include "federation/records/trust.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "util/fmt.hpp"

namespace quarn::ffi {

namespace fed = ::quarn::federation;
namespace cohorts = ::quarn::federation::cohorts;
using errors::FederationError;

namespace {

// The error side is a Python exception record, so a helper's failure can be handed up unchanged
// whatever its value type is. That is why the method bodies below all use the same step: test the
// result, then return fail() with the error moved out of it.
template <class T>
using PyResult = Result<T, PyErrRecord>;

// Used for failures found before the directory is asked (a bad cohort word, JSON that does not
// decode) and for the two `self` rejections below. Failures of the directory go through
// federation_error_to_pyerr instead, which picks their exception itself.
PyErrRecord value_error(std::string message) { return PyErrRecord::make(PyExc::ValueError, std::move(message)); }

// The cohort word, byte for byte: no trimming, no case folding.
PyResult<fed::CohortKind> parse_cohort_kind(std::string_view text) {
  // On success the function ends here, so the message is built only for a word that names no
  // cohort. For "clan" it reads `unknown cohort clan (expected one of: self | family |
  // community)`.
  if (auto kind = fed::cohort_kind_from_text(text)) return *kind;
  // The text as it was passed (the empty text leaves two blanks before the parenthesis).
  std::string message = "unknown cohort ";
  message += text;
  message += " (expected one of: self | family | community)";
  return fail(value_error(std::move(message)));
}

// A JSON argument read as T; its failure is "<prefix>: <the reader's message>".
template <class T>
PyResult<T> read_arg(std::string_view prefix, std::string_view text) {
  // The text is decoded straight into T, so a wrong shape fails here as well as broken JSON, and
  // the directory is not called. The prefix is part of what the Python caller sees: some methods
  // pass the argument's name, others a phrase such as "supersede family JSON".
  auto v = json::decode<T>(text);
  if (!v) return fail(value_error(fmt::concat(prefix, ": ", v.error().message())));
  return std::move(*v);
}

// For arguments kept as plain JSON, the change envelope and the authorization. Unlike read_arg, no
// shape is checked at this point: a value that parses goes to the directory as it is, and any
// judgement of its members has to happen there.
PyResult<json::Value> read_value(std::string_view prefix, std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(value_error(std::string(prefix) + ": " + v.error().message()));
  return std::move(*v);
}

// A directory outcome as the method's result.
template <class T>
PyResult<T> answered(fed::DirResult<T> r) {
  // The directory's error is moved into the translation, which makes the Python exception from it.
  // `r` is owned by this function, so nothing else reads it afterwards.
  if (!r) return fail(federation_error_to_pyerr(std::move(r.error())));
  // A void outcome holds no value to dereference, so the other branch must not even be compiled
  // for it. The empty result stands for success and is what revoke_member and
  // verify_membership_quorum end in.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    // `*r` is an lvalue although `r` is a by-value parameter, so without the move the value would
    // be copied into the result.
    return std::move(*r);
  }
}

// Joins a directory outcome to the function that writes it as JSON. The writer runs only on
// success and gets a reference into `r`, which lives until this function returns, so it must
// return text of its own. It runs inside the method body, where the interpreter lock is released,
// so a writer must not touch Python objects.
template <class T, class Write>
PyResult<std::string> written(fed::DirResult<T> r, Write&& write) {
  if (!r) return fail(federation_error_to_pyerr(std::move(r.error())));
  return write(*r);
}

// Keeps three outcomes apart: a failure becomes an exception, an empty optional stays an empty
// optional (None in Python), and a value becomes its text. T is deduced from inside the optional,
// so the writer takes the plain object and needs no case for "not found".
template <class T, class Write>
PyResult<std::optional<std::string>> written_optional(fed::DirResult<std::optional<T>> r, Write&& write) {
  if (!r) return fail(federation_error_to_pyerr(std::move(r.error())));
  // `!r` above tests the outcome and `!*r` the optional inside it. The order matters, as the
  // optional exists only when the directory succeeded.
  if (!*r) return std::optional<std::string>();
  // The first star unwraps the outcome, the second the optional. Both have been tested by now.
  return std::optional<std::string>(write(**r));
}

// Writes the records in the order given, which is how the roster order of the directory's answer
// reaches the caller. An empty vector gives `[]`, not an empty text, so the result is JSON in that
// case too.
std::string key_records_json(const std::vector<fed::KeyRecord>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The comma goes before each record but the first, so two records give `[a,b]` with none
    // trailing.
    if (i) out += ',';
    out += fed::key_record_to_json(keys[i]);
  }
  return out + "]";
}

// serialize_group_ref writes into a string it is given; this gives it the form written_optional
// needs, a function that takes the object and returns its text.
std::string group_ref_json(const fed::GroupRef& ref) {
  std::string out;
  fed::serialize_group_ref(out, ref);
  return out;
}

// The same adaptation as group_ref_json, for the single version cohort_group_at answers with.
std::string group_version_json(const fed::GroupVersion& v) {
  std::string out;
  fed::serialize_group_version(out, v);
  return out;
}

using Signatures = std::vector<fed::ThresholdSignature>;

// The two inputs of a quorum check, in their order.
PyResult<std::pair<json::Value, Signatures>> read_quorum_inputs(std::string_view envelope_json,
                                                               std::string_view signatures_json) {
  // The envelope is read first, so when both inputs are malformed the error names
  // change_envelope_json. Both quorum methods read through here and therefore report the same
  // failure for the same input.
  auto envelope = read_value("change_envelope_json", envelope_json);
  if (!envelope) return fail(std::move(envelope.error()));
  // The signatures have a fixed shape and are decoded into typed records, while the envelope stays
  // plain JSON. Their number, their signers and their validity are not judged here; that is left
  // to the directory.
  auto signatures = read_arg<Signatures>("signatures_json", signatures_json);
  if (!signatures) return fail(std::move(signatures.error()));
  // Callers take the envelope as `first` and the signatures as `second`. Both are moved, so the
  // pair owns them and does not depend on the locals.
  return std::pair{std::move(*envelope), std::move(*signatures)};
}

}  // namespace

// Builds the method table on the first call and returns a view of it. In each entry the parameters
// of the body after the engine follow the order of its params(...) list, so an argument added,
// removed or moved has to change in both, and in the signature line of the docstring.
std::span<const MethodDef> cohort_methods() {
  // The array must be static because the returned span only points into it. Its initialization
  // runs once, even if two threads make the first call together.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "cohort_active_members_json",
          "cohort_active_members_json($self, cohort, group_key_id)\n--\n\nThe active roster of the group in the "
          "cohort (\"self\", \"family\" or \"community\"), as a JSON array of RosterMember objects (key_id, "
          "joined_at, role). A family or community member leaves it once its revocation takes effect; the members "
          "of `self` are the identity's live occurrences, their device class as role.",
          params(str_arg("cohort"), key_id_arg("group_key_id")),
          [](engine::Engine& e, std::string_view cohort, std::string_view key) -> PyResult<std::string> {
            // The bodies start with the cohort word, so a bad word is reported ahead of a
            // malformed JSON argument, and the later steps work with the enum rather than with
            // text.
            auto kind = parse_cohort_kind(cohort);
            if (!kind) return fail(std::move(kind.error()));
            // The handle returned by engine_directory is a temporary that lives to the end of the
            // full expression, so it is still held while the writer runs.
            return written(fed::engine_directory(e)->active_members(*kind, key), [](const auto& members) {
              return cohorts::roster_members_serialize(members);
            });
          }),
      engine_method<kStorageCall>(
          "cohort_active_member_keys_json",
          "cohort_active_member_keys_json($self, cohort, group_key_id)\n--\n\nThe active roster resolved to its "
          "pinned hybrid public keys, as a JSON array of KeyRecord objects in roster order. ValueError when a "
          "roster member has no federation_keys row, so that nothing is silently left out.",
          params(str_arg("cohort"), key_id_arg("group_key_id")),
          [](engine::Engine& e, std::string_view cohort, std::string_view key) -> PyResult<std::string> {
            auto kind = parse_cohort_kind(cohort);
            if (!kind) return fail(std::move(kind.error()));
            // The outcome covers the roster as a whole: if the directory fails over one member,
            // the caller gets the exception and no partial array.
            return written(fed::engine_directory(e)->active_member_keys(*kind, key), key_records_json);
          }),
      engine_method<kStorageCall>(
          "cohort_lookup_group_json",
          "cohort_lookup_group_json($self, cohort, group_key_id)\n--\n\nLooks a group up uniformly: its GroupRef "
          "(cohort, group_key_id, and for a family or community name, consensus_protocol and founded_at) as JSON, "
          "or None if unknown.",
          params(str_arg("cohort"), key_id_arg("group_key_id")),
          [](engine::Engine& e, std::string_view cohort,
             std::string_view key) -> PyResult<std::optional<std::string>> {
            auto kind = parse_cohort_kind(cohort);
            if (!kind) return fail(std::move(kind.error()));
            // An unknown group is an empty optional, not a failure, so it reaches Python as None,
            // while a directory error still raises.
            return written_optional(fed::engine_directory(e)->lookup_group(*kind, key), group_ref_json);
          }),
      engine_method<kStorageCall>(
          "cohort_groups_of_json",
          "cohort_groups_of_json($self, cohort, member_key_id)\n--\n\nEvery group of the cohort of which the key "
          "is currently a member, as a JSON array of GroupRef in ascending group key id. For `self`, the identity "
          "a live occurrence key speaks for.",
          params(str_arg("cohort"), key_id_arg("member_key_id")),
          [](engine::Engine& e, std::string_view cohort, std::string_view key) -> PyResult<std::string> {
            auto kind = parse_cohort_kind(cohort);
            if (!kind) return fail(std::move(kind.error()));
            // The list is written as the directory returned it. Nothing is sorted here, so the
            // ascending order promised in the docstring has to come from groups_of.
            return written(fed::engine_directory(e)->groups_of(*kind, key),
                           [](const auto& refs) { return fed::serialize_group_refs(refs); });
          }),
      engine_method<kStorageCall>(
          "cohort_add_member",
          "cohort_add_member($self, cohort, group_key_id, member_json)\n--\n\nAdmits a RosterMember given as JSON "
          "(key_id, joined_at, optional role) into a family or community roster. True on a genuine add, False if "
          "already present (a revoked member included). ValueError for the `self` cohort, whose members are added "
          "as identity occurrences (put_identity_occurrence_json).",
          params(str_arg("cohort"), key_id_arg("group_key_id"), str_arg("member_json")),
          [](engine::Engine& e, std::string_view cohort, std::string_view key,
             std::string_view member_json) -> PyResult<bool> {
            auto kind = parse_cohort_kind(cohort);
            if (!kind) return fail(std::move(kind.error()));
            // `self` is a valid cohort word and is not turned away here: the call goes on to
            // add_member, whose refusal becomes the exception. With cohort "self" and malformed
            // member JSON, it is thus the JSON error that is raised.
            auto member = read_arg<fed::RosterMember>("cohort_add_member member JSON", member_json);
            if (!member) return fail(std::move(member.error()));
            // False from the directory is an ordinary answer and is returned as such; only a
            // failed outcome raises.
            return answered(fed::engine_directory(e)->add_member(*kind, key, std::move(*member)));
          }),
      engine_method<kStorageCall>(
          "cohort_revoke_member",
          "cohort_revoke_member($self, cohort, group_key_id, removed_key_id, revoke_spec_json)\n--\n\nRemoves the "
          "key from the roster through the append-only revocation table (for `self`, revokes the identity's "
          "occurrence). The RevokeSpec carries effective_at, optional reason and optional witness_set; "
          "effective_at may lie in the future, and the member stays active until then.",
          params(str_arg("cohort"), key_id_arg("group_key_id"), key_id_arg("removed_key_id"), str_arg("revoke_spec_json")),
          [](engine::Engine& e, std::string_view cohort, std::string_view key, std::string_view removed,
             std::string_view spec_json) -> PyResult<void> {
            auto kind = parse_cohort_kind(cohort);
            if (!kind) return fail(std::move(kind.error()));
            // There is no branch on the cohort: the same spec is decoded for all three, and the
            // directory decides from the kind which record a revocation touches.
            auto spec = read_arg<fed::RevokeSpec>("revoke_spec_json", spec_json);
            if (!spec) return fail(std::move(spec.error()));
            return answered(fed::engine_directory(e)->revoke_member(*kind, key, removed, std::move(*spec)));
          }),
      engine_method<kStorageCall>(
          "cohort_swap_member",
          "cohort_swap_member($self, cohort, group_key_id, out_key_id, in_member_json, revoke_spec_json)\n--\n\n"
          "Swaps the outgoing key for the incoming RosterMember in a family or community roster: revoke, then add, "
          "in one call (two writes: a failed add leaves the revocation). Returns the add's result.",
          params(str_arg("cohort"), key_id_arg("group_key_id"), key_id_arg("out_key_id"), str_arg("in_member_json"),
                 str_arg("revoke_spec_json")),
          [](engine::Engine& e, std::string_view cohort, std::string_view key, std::string_view out_key,
             std::string_view member_json, std::string_view spec_json) -> PyResult<bool> {
            auto kind = parse_cohort_kind(cohort);
            if (!kind) return fail(std::move(kind.error()));
            // Both JSON arguments are decoded before the directory is called. As the swap is two
            // writes, a malformed argument found between them would leave the outgoing member
            // revoked with no one added.
            auto member = read_arg<fed::RosterMember>("cohort_swap_member in_member JSON", member_json);
            if (!member) return fail(std::move(member.error()));
            auto spec = read_arg<fed::RevokeSpec>("revoke_spec_json", spec_json);
            if (!spec) return fail(std::move(spec.error()));
            // One directory call covers both steps, and nothing here undoes the first when the
            // second fails. A caller that sees an exception cannot conclude from it that the
            // roster is unchanged.
            return answered(
                fed::engine_directory(e)->swap_member(*kind, key, out_key, std::move(*member), std::move(*spec)));
          }),
      engine_method<kStorageCall>(
          "cohort_supersede_group",
          "cohort_supersede_group($self, cohort, new_group_json, authorization_json=None)\n--\n\nSupersedes a "
          "family or community by new content (the raw Family or Community object, as put_family_json takes it) "
          "as a new version. The optional authorization, the membership-change justification (a quorum envelope "
          "with its cosignatures), is recorded on the superseded prior version; None and \"\" mean none. Returns "
          "the new version number; `self` is rejected.",
          params(str_arg("cohort"), str_arg("new_group_json"), opt_str_arg("authorization_json")),
          [](engine::Engine& e, std::string_view cohort, std::string_view group_json,
             std::optional<std::string_view> authorization_json) -> PyResult<std::uint32_t> {
            auto kind = parse_cohort_kind(cohort);
            if (!kind) return fail(std::move(kind.error()));
            // Stays empty when no authorization is given, and is then passed on as "none" rather
            // than as a JSON null.
            std::optional<json::Value> authorization;
            // The test for emptiness keeps "" away from the JSON reader, which would refuse it,
            // since empty text is not a JSON document. A text of one blank is not empty and does
            // go to the reader.
            if (authorization_json && !authorization_json->empty()) {
              auto value = read_value("authorization_json", *authorization_json);
              if (!value) return fail(std::move(value.error()));
              authorization = std::move(*value);
            }
            auto dir = fed::engine_directory(e);
            // The group is decoded inside the switch because its type depends on the cohort. The
            // authorization has been read by then, so if both texts are malformed the error is
            // about the authorization.
            switch (*kind) {
              case fed::CohortKind::Family: {
                auto family = read_arg<fed::Family>("supersede family JSON", group_json);
                if (!family) return fail(std::move(family.error()));
                return answered(dir->supersede_family(std::move(*family), std::move(authorization)));
              }
              case fed::CohortKind::Community: {
                auto community = read_arg<fed::Community>("supersede community JSON", group_json);
                if (!community) return fail(std::move(community.error()));
                return answered(dir->supersede_community(std::move(*community), std::move(authorization)));
              }
              // Leaves the switch for the rejection below it. The two versioned cohorts return
              // from their own cases, so they never reach that line.
              case fed::CohortKind::Self:
                break;
            }
            // For `self` the group text is not looked at, so this error is raised whatever it
            // holds. A malformed authorization would already have been reported.
            return fail(value_error("cohort_supersede_group: the `self` cohort is not versioned"));
          }),
      engine_method<kStorageCall>(
          "cohort_group_history",
          "cohort_group_history($self, cohort, group_key_id)\n--\n\nThe whole version chain of a family or "
          "community, the superseded versions and the live current one, as a JSON array of GroupVersion (cohort, "
          "group_key_id, version, snapshot, authorization, superseded_at, is_current).",
          params(str_arg("cohort"), key_id_arg("group_key_id")),
          [](engine::Engine& e, std::string_view cohort, std::string_view key) -> PyResult<std::string> {
            auto kind = parse_cohort_kind(cohort);
            if (!kind) return fail(std::move(kind.error()));
            // The directory returns the array as finished text, so it passes through `answered`
            // and needs no writer, unlike the other methods that return lists.
            return answered(fed::engine_directory(e)->group_history_json(*kind, key));
          }),
      engine_method<kStorageCall>(
          "cohort_group_at",
          "cohort_group_at($self, cohort, group_key_id, version)\n--\n\nThe family or community at one version, "
          "as GroupVersion JSON, or None.",
          params(str_arg("cohort"), key_id_arg("group_key_id"), int_arg<std::uint32_t>("version")),
          [](engine::Engine& e, std::string_view cohort, std::string_view key,
             std::uint32_t version) -> PyResult<std::optional<std::string>> {
            auto kind = parse_cohort_kind(cohort);
            if (!kind) return fail(std::move(kind.error()));
            // A version the directory does not find gives an empty optional and so None. The
            // number arrives as an unsigned 32-bit value, the same type the superseding methods
            // return, so a returned version can be passed back here.
            return written_optional(fed::engine_directory(e)->group_at(*kind, key, version), group_version_json);
          }),
      engine_method<kStorageCall>(
          "cohort_build_membership_change_envelope",
          "cohort_build_membership_change_envelope($self, cohort, group_key_id, new_member_key_ids_json, "
          "entrenched, consensus_protocol=None)\n--\n\nBuilds the canonical membership-change payload for a "
          "roster change of the group, with its `supersedes` binding against replay. The new roster is a JSON "
          "array of key ids; an absent consensus protocol means a strict majority of the new member count. The "
          "prior roster cosigns the envelope's JCS bytes, which are then submitted to "
          "cohort_supersede_group_with_quorum.",
          params(str_arg("cohort"), key_id_arg("group_key_id"), str_arg("new_member_key_ids_json"),
                 bool_arg("entrenched"), opt_str_arg("consensus_protocol")),
          [](engine::Engine& e, std::string_view cohort, std::string_view key, std::string_view ids_json,
             bool entrenched, std::optional<std::string_view> protocol) -> PyResult<std::string> {
            auto kind = parse_cohort_kind(cohort);
            if (!kind) return fail(std::move(kind.error()));
            // Only the shape is checked here, an array of strings. Whether the ids are known,
            // repeated or too few is not examined before the directory is called.
            auto ids = read_arg<std::vector<std::string>>("new_member_key_ids_json", ids_json);
            if (!ids) return fail(std::move(ids.error()));
            // An absent protocol is passed on as an empty optional, for the directory to fill in.
            // An empty string is not folded into "none" here, in contrast to authorization_json of
            // cohort_supersede_group.
            return written(
                fed::engine_directory(e)->build_membership_change_envelope(*kind, key, *ids, entrenched, protocol),
                [](const json::Value& envelope) { return json::to_text(envelope); });
          }),
      engine_method<kStorageCall>(
          "cohort_verify_membership_quorum",
          "cohort_verify_membership_quorum($self, cohort, group_key_id, change_envelope_json, signatures_json)"
          "\n--\n\nChecks that the group's current strict-majority quorum authorized the change (distinct signers, "
          "strict majority, one seat each, entrenchment, replay binding, prior quorum). The envelope is the one "
          "the members cosigned, the cosignatures a JSON array of ThresholdSignature; only active members whose "
          "key is in force count. Returns None on success and raises ValueError when the change is not "
          "authorized.",
          params(str_arg("cohort"), key_id_arg("group_key_id"), str_arg("change_envelope_json"),
                 str_arg("signatures_json")),
          [](engine::Engine& e, std::string_view cohort, std::string_view key, std::string_view envelope_json,
             std::string_view signatures_json) -> PyResult<void> {
            auto kind = parse_cohort_kind(cohort);
            if (!kind) return fail(std::move(kind.error()));
            auto inputs = read_quorum_inputs(envelope_json, signatures_json);
            if (!inputs) return fail(std::move(inputs.error()));
            // The inputs are passed without a move, as this call only checks them and `inputs`
            // outlives it. Success carries no value, so Python gets None, and a refusal arrives as
            // the directory's error.
            return answered(fed::engine_directory(e)->verify_membership_quorum(*kind, key, inputs->first,
                                                                               inputs->second));
          }),
      engine_method<kStorageCall>(
          "cohort_supersede_group_with_quorum",
          "cohort_supersede_group_with_quorum($self, cohort, new_group_json, change_envelope_json, "
          "signatures_json)\n--\n\nVerifies that the current roster's strict-majority quorum cosigned the "
          "envelope, then supersedes with the raw Family or Community, recording envelope and cosignatures as the "
          "superseded version's authorization. Returns the new version; `self` is rejected. A roster changed "
          "since the envelope was built is refused (federation_conflict).",
          params(str_arg("cohort"), str_arg("new_group_json"), str_arg("change_envelope_json"),
                 str_arg("signatures_json")),
          [](engine::Engine& e, std::string_view cohort, std::string_view group_json, std::string_view envelope_json,
             std::string_view signatures_json) -> PyResult<std::uint32_t> {
            auto kind = parse_cohort_kind(cohort);
            if (!kind) return fail(std::move(kind.error()));
            // Envelope and signatures are read before the group, so their errors come first, for
            // `self` as well. Nothing is compared between the envelope and the new group here;
            // both go to the directory together.
            auto inputs = read_quorum_inputs(envelope_json, signatures_json);
            if (!inputs) return fail(std::move(inputs.error()));
            auto dir = fed::engine_directory(e);
            switch (*kind) {
              case fed::CohortKind::Family: {
                auto family = read_arg<fed::Family>("supersede family JSON", group_json);
                if (!family) return fail(std::move(family.error()));
                // Checking the quorum and superseding are a single directory call. Calling
                // verify_membership_quorum and then supersede_family from here instead would let
                // the roster change between the two. The inputs can be moved because just one case
                // of the switch runs.
                return answered(dir->supersede_family_with_quorum(std::move(*family), std::move(inputs->first),
                                                                  std::move(inputs->second)));
              }
              case fed::CohortKind::Community: {
                auto community = read_arg<fed::Community>("supersede community JSON", group_json);
                if (!community) return fail(std::move(community.error()));
                return answered(dir->supersede_community_with_quorum(
                    std::move(*community), std::move(inputs->first), std::move(inputs->second)));
              }
              case fed::CohortKind::Self:
                break;
            }
            // Reached for `self` once the quorum inputs have decoded. The message names this
            // method, so it differs from that of cohort_supersede_group.
            return fail(value_error("cohort_supersede_group_with_quorum: the `self` cohort is not versioned"));
          }),
  };
  // The span takes its length from the array, so a new entry needs no count changed elsewhere.
  return k;
}

// Hands over the function rather than its result, so the array is built when the function is first
// called and not while this constant is initialized.
const EngineMethodTables kRegistered{"federation.directory.cohorts", "cohorts", cohort_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// The new content a supersession reads: a Family for the family cohort, a Community for the
// community cohort.
struct SupersedingGroup {};
}  // namespace
}  // namespace quarn::ffi

// A specialization has to be declared in a namespace enclosing the template, which is why
// quarn::ffi is closed before it and opened again further down. It must also come before the
// shapes function that uses SupersedingGroup, or the general template would be chosen there.
template <>
struct quarn::json::TypeWording<quarn::ffi::SupersedingGroup> {
  // SupersedingGroup has no members to describe; this sentence takes their place. The names
  // between the backticks are what `s.add` returns for the two types, so they are not spelled out
  // a second time here.
  static std::string text(ShapeSet& s) {
    return "`" + s.add<quarn::federation::Family>() + "` (cohort \"family\") or `" +
           s.add<quarn::federation::Community>() + "` (cohort \"community\")";
  }
};

// The membership-change envelope as build_membership_change writes it, declared only to describe
// it (WrittenOnly): every member always present, written in byte order of the names at every level.
namespace quarn::federation::shapes {
// Empty on purpose: its wording below names the two words a role can be, which a plain std::string
// member would not tell the reader.
struct EnvelopeRole {};
struct EnvelopeMember {
  std::string key_id;
  EnvelopeRole role;
};
// The roster and protocol the change starts from. The envelope is tied to that state, so once the
// stored roster differs, the same envelope no longer fits.
struct EnvelopeSupersedes {
  std::string prior_consensus_protocol;
  std::vector<std::string> prior_member_key_ids;
};
// No object of this type is filled in here: the method returns the text of a json::Value. The
// member names are in byte order, for example `consensus_protocol` before
// `consensus_protocol_entrenched`, because a prefix sorts first, and `family_key_id` before
// `family_name`, because k precedes n.
struct MembershipChangeEnvelope {
  std::string consensus_protocol;
  bool consensus_protocol_entrenched = false;
  std::string family_key_id;
  std::string family_name;
  std::vector<EnvelopeMember> members;
  EnvelopeSupersedes supersedes;
};
}  // namespace quarn::federation::shapes

// The set is unnamed because the wording refers to no other described type. The text is a raw
// string so that the quotes around the two words need no escapes.
template <>
struct quarn::json::TypeWording<quarn::federation::shapes::EnvelopeRole> {
  static std::string text(ShapeSet&) { return R"(string, one of "founder" (a family) or "member" (a community))"; }
};
template <>
struct quarn::json::Describe<quarn::federation::shapes::EnvelopeMember> {
  using T = quarn::federation::shapes::EnvelopeMember;
  // The first string is the name given to the shape, and it differs from the C++ type's name.
  // `key_id` comes before `role`, keeping the byte order at this level too.
  static constexpr auto def = json::record<T>("MembershipChangeMember", json::field("key_id", &T::key_id),
                                              json::field("role", &T::role));
};
template <>
struct quarn::json::Describe<quarn::federation::shapes::EnvelopeSupersedes> {
  using T = quarn::federation::shapes::EnvelopeSupersedes;
  // The two names share `prior_` and differ first at c and m, which puts the protocol before the
  // member ids.
  static constexpr auto def = json::record<T>(
      "MembershipChangeSupersedes", json::field("prior_consensus_protocol", &T::prior_consensus_protocol),
      json::field("prior_member_key_ids", &T::prior_member_key_ids));
};
template <>
struct quarn::json::Describe<quarn::federation::shapes::MembershipChangeEnvelope> {
  using T = quarn::federation::shapes::MembershipChangeEnvelope;
  // The compiler checks the member pointers but not the names in quotes, nor that they agree with
  // the envelope really written. A member added to that envelope needs a field in the struct above
  // and a line here, at its place in byte order.
  static constexpr auto def = json::record<T>(
      "MembershipChangeEnvelope", json::field("consensus_protocol", &T::consensus_protocol),
      json::field("consensus_protocol_entrenched", &T::consensus_protocol_entrenched),
      json::field("family_key_id", &T::family_key_id), json::field("family_name", &T::family_name),
      json::field("members", &T::members), json::field("supersedes", &T::supersedes));
};
// The trait is set type by type, so the two nested records need it as well as the envelope that
// holds them. EnvelopeRole has none, being described by a wording and not as a record.
template <>
struct quarn::json::WrittenOnly<quarn::federation::shapes::EnvelopeMember> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::federation::shapes::EnvelopeSupersedes> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::federation::shapes::MembershipChangeEnvelope> : std::true_type {};

namespace quarn::ffi {
namespace {
// Methods and arguments are matched by the strings written here, so renaming either in the table
// means renaming it here too. Only JSON texts are declared; the key ids, flags and version numbers
// are not. For the strict majority in the note, five requested ids give `quorum:3/5` and four give
// `quorum:3/4`, since two of four is only half.
void federation_directory_cohorts_shapes(MethodShapes& s) {
  s.returns<std::vector<federation::RosterMember>>("cohort_active_members_json")
      .returns<std::vector<federation::KeyRecord>>("cohort_active_member_keys_json")
      .returns<federation::GroupRef>("cohort_lookup_group_json")
      .returns<std::vector<federation::GroupRef>>("cohort_groups_of_json")
      .takes<federation::RosterMember>("cohort_add_member", "member_json")
      .takes<federation::RevokeSpec>("cohort_revoke_member", "revoke_spec_json")
      .takes<federation::RosterMember>("cohort_swap_member", "in_member_json")
      .takes<federation::RevokeSpec>("cohort_swap_member", "revoke_spec_json")
      .returns<std::vector<federation::GroupVersion>>("cohort_group_history")
      .returns<federation::GroupVersion>("cohort_group_at")
      .takes<SupersedingGroup>("cohort_supersede_group", "new_group_json")
      .takes<json::Value>("cohort_supersede_group", "authorization_json")
      .takes<std::vector<std::string>>("cohort_build_membership_change_envelope", "new_member_key_ids_json")
      .returns<federation::shapes::MembershipChangeEnvelope>("cohort_build_membership_change_envelope")
      .note<federation::shapes::MembershipChangeEnvelope>(
          "The proposed roster under `members`, one entry per requested key id in the order given; the group's "
          "key id and name (a community's too, under these names); the caller's protocol, or \"quorum:M/N\", "
          "the strict majority of the N requested key ids; and under `supersedes` the roster and protocol stored "
          "now, which bind the envelope against replay. The current members cosign the JCS bytes of the whole "
          "envelope.")
      .takes<json::Value>("cohort_verify_membership_quorum", "change_envelope_json")
      .takes<std::vector<federation::ThresholdSignature>>("cohort_verify_membership_quorum", "signatures_json")
      .takes<SupersedingGroup>("cohort_supersede_group_with_quorum", "new_group_json")
      .takes<json::Value>("cohort_supersede_group_with_quorum", "change_envelope_json")
      .takes<std::vector<federation::ThresholdSignature>>("cohort_supersede_group_with_quorum", "signatures_json");
}
}  // namespace
// Carries the same name, "federation.directory.cohorts", as kRegistered above, so the two should
// be changed together.
const EngineShapeTables kShapes{"federation.directory.cohorts", federation_directory_cohorts_shapes};

}  // namespace quarn::ffi
