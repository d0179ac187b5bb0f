// Engine methods of community moderation: the moderators and duty holders a community
// recognises, read afresh from the directory on every call, and the emit ceremonies that appoint
// a moderator, remove one and file a moderation report, signed by the engine's local identity.
#include <set>
#include <string>
#include <vector>

#include "federation/directory/delegation/delegation.hpp"
#include "federation/directory/delegation/emit_signer.hpp"
#include "federation/directory/directory.hpp"
#include "federation/directory/emission/emission.hpp"
#include "federation/rules/dimension.hpp"
#include "federation/rules/duty_holders.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"

namespace quarn::ffi {

namespace fed = ::quarn::federation;
using errors::FederationError;

namespace {

// Takes the whole result, so a failed rule call passes straight through and both duty holder
// methods can wrap their call in one expression.
Result<std::string, FederationError> sorted_keys_json(Result<std::set<std::string>, FederationError> keys) {
  if (!keys) return fail(std::move(keys.error()));
  // A std::set iterates in ascending order without duplicates, so a plain copy is already sorted:
  // a set filled with "b", "a", "b" gives "a", "b". Changing the parameter to an unordered
  // container would lose the stable payload unless a sort were added here.
  const std::vector<std::string> sorted(keys->begin(), keys->end());
  return fed::key_id_array_json(sorted);
}

// Last step of the three emit ceremonies: turns a FederationError into the Python error record and
// hands a successful attestation id through unchanged.
Result<std::string, PyErrRecord> emitted(fed::DirResult<std::string> id) {
  if (!id) return fail(federation_error_to_pyerr(std::move(id.error())));
  return std::move(*id);
}

// The envelope of a moderation report: a `scores` row on "moderation:<allegation>:v1" naming the
// content and the community whose duty holders may file it.
std::string filing_dimension(std::string_view allegation_type) {
  // The allegation is inserted as given, so "spam" becomes "moderation:spam:v1". Nothing is
  // checked here; precheck judges the finished string.
  return "moderation:" + std::string(allegation_type) + ":v1";
}

// Builds the envelope from values that precheck has already passed, so it has no failure path of
// its own. The dimension comes in ready made, which keeps the string in the envelope identical to
// the one that was validated.
json::Value filing_envelope(std::string_view content_sha256, std::string_view community_id,
                            const std::string& dimension) {
  json::Object env;
  env.insert_or_assign("kind", json::Value("scores"));
  env.insert_or_assign("dimension", json::Value(dimension));
  // Numbers are built from text. Both this result and the next are dereferenced without a test,
  // which relies on the literals being valid JSON numbers; text coming from a caller would need a
  // check first.
  env.insert_or_assign("score", *json::Value::number("1.0"));
  env.insert_or_assign("confidence", *json::Value::number("0.9"));
  env.insert_or_assign("content_sha256", json::Value(content_sha256));
  env.insert_or_assign("community_id", json::Value(community_id));
  return json::Value(std::move(env));
}

// Before anything is signed: no argument may hold U+0000 (storage would cut it), and a filing's
// dimension must pass the dimension policy (a refused stem in the allegation is refused here, not
// after signing).
Result<void, PyErrRecord> precheck(std::initializer_list<std::pair<const char*, std::string_view>> args,
                                   std::optional<std::string_view> dimension = std::nullopt) {
  // Arguments are tested in the order listed and the first refusal ends the call, so with two bad
  // arguments only the earlier one is reported. The name travels with its text into the check.
  for (const auto& [name, text] : args)
    if (auto ok = fed::rules::refuse_nul_text(name, text); !ok) return fail(federation_error_to_pyerr(std::move(ok.error())));
  // Only a filing supplies a dimension; the appointment and the withdrawal leave it out and get
  // the U+0000 test alone. It is judged as the dimension of a "scores" row, the same kind that the
  // filing emits.
  if (dimension) {
    if (auto ok = fed::rules::validate_dimension(fed::rules::default_tier_policy(), "scores", *dimension, std::nullopt);
        !ok) {
      return fail(federation_error_to_pyerr(std::move(ok.error())));
    }
  }
  return {};
}

}  // namespace

std::span<const MethodDef> moderation_methods() {
  // Built on the first call and kept for the life of the program, which the returned span depends
  // on. The lambdas capture nothing and take the engine as an argument, so one table serves any
  // number of engines.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "moderators_of_json",
          "moderators_of_json($self, community_key_id, duty)\n--\n\nThe named moderators of the community for "
          "`duty` (\"moderate\", \"takedown\" or \"review\"): its owner-bound authority roots and every key their "
          "live delegates_to grants carrying the duty reach, at most five grants deep. A JSON array of key ids "
          "sorted bytewise; \"[]\" for an unknown community.",
          params(key_id_arg("community_key_id"), str_arg("duty")),
          [](engine::Engine& e, std::string_view community, std::string_view duty)
              -> Result<std::string, FederationError> {
            auto keys = fed::rules::moderators_of(*fed::engine_directory(e), community, duty);
            if (!keys) return fail(std::move(keys.error()));
            // No sorting happens here, unlike in the duty holder methods below: the array has the
            // order in which moderators_of returned the keys.
            return fed::key_id_array_json(*keys);
          }),
      engine_method<kStorageCall>(
          "is_named_moderator_json",
          "is_named_moderator_json($self, key_id, community_id, duty)\n--\n\nWhether `key_id` is a named moderator "
          "of the community for `duty` (\"moderate\", \"takedown\" or \"review\"), as moderators_of_json would list "
          "it. JSON true or false; false, never an error, for an unknown community or an authority that cannot be "
          "reached.",
          params(key_id_arg("key_id"), str_arg("community_id"), str_arg("duty")),
          [](engine::Engine& e, std::string_view key, std::string_view community, std::string_view duty)
              -> Result<std::string, FederationError> {
            auto named = fed::rules::is_named_moderator(*fed::engine_directory(e), key, community, duty);
            if (!named) return fail(std::move(named.error()));
            // Testing `named` alone asks whether the rule could be evaluated; the answer itself is
            // `*named`. Mixing up the two would turn every successful "no" into "true". The answer
            // leaves as JSON text, not as a Python bool.
            return std::string(*named ? "true" : "false");
          }),
      engine_method<kStorageCall>(
          "duty_holders_for_content_json",
          "duty_holders_for_content_json($self, content_sha256, community_id, duty)\n--\n\nThe duty holders of a "
          "content target: the subjects of the live federation scores attestations binding the content (a hash that "
          "is not 64 lower-case hex digits names none) and the community's owner-bound authority roots; an empty "
          "`community_id` leaves the content's subjects alone. A JSON array of key ids, sorted for a stable payload.",
          params(str_arg("content_sha256"), str_arg("community_id"), str_arg("duty")),
          [](engine::Engine& e, std::string_view content, std::string_view community, std::string_view duty) {
            // The unopened result goes to sorted_keys_json, which handles failure and ordering
            // together, so no error check is needed in this lambda.
            return sorted_keys_json(
                fed::rules::duty_holders_for_content(*fed::engine_directory(e), content, community, duty));
          }),
      engine_method<kStorageCall>(
          "duty_holders_for_community_json",
          "duty_holders_for_community_json($self, community_id, duty)\n--\n\nThe duty holders of a bare community "
          "action: the community's owner-bound authority roots, the same for every duty. A JSON array of key ids, "
          "sorted for a stable payload; \"[]\" for an empty community id or one without owner-bound authority.",
          params(str_arg("community_id"), str_arg("duty")),
          [](engine::Engine& e, std::string_view community, std::string_view duty) {
            return sorted_keys_json(fed::rules::duty_holders_for_community(*fed::engine_directory(e), community, duty));
          }),
      engine_method<kStorageCall>(
          "add_moderator",
          "add_moderator($self, community_id, moderator_key_id, duty)\n--\n\nAppoint `moderator_key_id` a named "
          "moderator for `duty` (\"moderate\", \"takedown\" or \"review\"): a delegates_to from this engine's key "
          "with the one scope `duty` and sub-delegation. It counts for a community when this engine's key is an "
          "owner-bound authority (founder or consensus signer) of it, the rule the readers apply; `community_id` "
          "enters no row. Returns the attestation_id.",
          params(str_arg("community_id"), key_id_arg("moderator_key_id"), str_arg("duty")),
          [](engine::Engine& e, std::string_view, std::string_view moderator, std::string_view duty)
              -> Result<std::string, PyErrRecord> {
            // The signer is obtained before the arguments are looked at, so an engine that cannot
            // provide one gets that error even when the arguments are bad as well.
            auto emitter = require_emit_signer(e);
            if (!emitter) return fail(std::move(emitter.error()));
            // Only the two values that go into the grant are tested. `community_id` is an unnamed
            // parameter that is not read, so its content cannot make the call fail.
            if (auto ok = precheck({{"moderator_key_id", moderator}, {"duty", duty}}); !ok) return fail(std::move(ok.error()));
            // The grant carries exactly one scope, so duty "takedown" gives the list {"takedown"}.
            // Appointing the same key for two duties takes two calls and yields two attestation
            // ids.
            const std::vector<std::string> scopes{std::string(duty)};
            // The final `true` is the sub-delegation flag: it lets the appointed key pass the duty
            // on, which is how the readers come to follow chains of grants.
            return emitted(fed::emit_delegates_to(*fed::engine_directory(e), *emitter, scopes, moderator, true));
          }),
      engine_method<kStorageCall>(
          "remove_moderator",
          "remove_moderator($self, community_id, target_attestation_id, moderator_key_id, duty)\n--\n\nWithdraw the "
          "appointment `target_attestation_id` of `moderator_key_id` with a signed withdraws; `community_id` and "
          "`duty` are there for the symmetry of the call only. Returns the attestation_id of the withdrawal.",
          params(str_arg("community_id"), str_arg("target_attestation_id"), key_id_arg("moderator_key_id"),
                 str_arg("duty")),
          [](engine::Engine& e, std::string_view, std::string_view target, std::string_view moderator,
             std::string_view) -> Result<std::string, PyErrRecord> {
            auto emitter = require_emit_signer(e);
            if (!emitter) return fail(std::move(emitter.error()));
            // The target id and the moderator key are the only arguments that reach the
            // withdrawal, so they are the only ones tested. The other two are unnamed and ignored.
            if (auto ok = precheck({{"target_attestation_id", target}, {"moderator_key_id", moderator}}); !ok)
              return fail(std::move(ok.error()));
            // The target and the moderator are both plain string views, so the compiler would not
            // notice if they were swapped: the attestation id comes first, then the key.
            return emitted(fed::emit_withdraws(*fed::engine_directory(e), *emitter, target, moderator));
          }),
      engine_method<kStorageCall>(
          "file_moderation",
          "file_moderation($self, content_sha256, community_id, duty, allegation_type)\n--\n\nFile a moderation "
          "report over `content_sha256` naming `community_id`: a scores attestation on the dimension "
          "\"moderation:<allegation_type>:v1\", admitted only when this engine's key holds the \"moderate\" duty "
          "over the target. Returns the attestation_id.",
          params(str_arg("content_sha256"), str_arg("community_id"), str_arg("duty"), str_arg("allegation_type")),
          [](engine::Engine& e, std::string_view content, std::string_view community, std::string_view,
             std::string_view allegation) -> Result<std::string, PyErrRecord> {
            auto emitter = require_emit_signer(e);
            if (!emitter) return fail(std::move(emitter.error()));
            // Held in a named string because precheck takes only a view of it and the envelope
            // needs it again afterwards. Building it once means the dimension that is validated is
            // the one that gets signed.
            const std::string dimension = filing_dimension(allegation);
            // The raw allegation is tested as well as the dimension made from it, and it comes
            // first, so a U+0000 in it is reported under the argument's own name before the
            // dimension policy runs.
            if (auto ok = precheck({{"content_sha256", content}, {"community_id", community}, {"allegation_type", allegation}},
                                   dimension);
                !ok) {
              return fail(std::move(ok.error()));
            }
            // The kind is given twice, here and as "kind" inside the envelope, and both must stay
            // "scores", which is also the kind precheck validated the dimension against.
            auto input = fed::federation_emit_input("scores", filing_envelope(content, community, dimension));
            return emitted(fed::emit_federation_attestation(*fed::engine_directory(e), input, *emitter));
          }),
  };
  return k;
}

// A namespace-scope object, so it is set up during static initialisation without an explicit call.
// It receives the function moderation_methods rather than a finished table.
const EngineMethodTables kRegistered{"federation.directory.moderation",
                                     "moderators, duty holders and moderation filings", moderation_methods};

// The JSON its methods give, for the method reference (ffi/json_shapes.hpp), and the key the
// appointment and the filing sign as.
namespace {
void federation_directory_moderation_shapes(MethodShapes& s) {
  for (std::string_view method : {"add_moderator", "file_moderation"}) s.notes(method, kEngineKeyNote);
  // The shapes describe the JSON inside the returned text, not the C++ return type:
  // is_named_moderator_json returns a string, yet its shape is bool. The emit methods return a
  // bare attestation id and so have no shape here. The names are plain strings and must be changed
  // together with those in the method table.
  s.returns<std::vector<std::string>>("moderators_of_json")
      .returns<bool>("is_named_moderator_json")
      .returns<std::vector<std::string>>("duty_holders_for_content_json")
      .returns<std::vector<std::string>>("duty_holders_for_community_json");
}
}  // namespace

// Carries the same name as kRegistered, and the two strings should be kept equal when either is
// changed.
const EngineShapeTables kShapes{"federation.directory.moderation", federation_directory_moderation_shapes};

}  // namespace quarn::ffi
