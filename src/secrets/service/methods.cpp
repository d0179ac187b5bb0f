// Engine methods of secret detection: the filter catalogue (read and replace), detection over
// incoming text, and the store of a secret an agent detected itself. JSON arguments are decoded
// before any storage work (ValueError on failure); a SecretsError becomes NotFound, Transient or
// Permanent by its kind token, with its display text.
#include <string>

#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "secrets/service/records.hpp"
#include "secrets/service/service.hpp"
#include "secrets/service/shapes.hpp"
#include "secrets/service/store.hpp"
#include "secrets/storage/shapes.hpp"
#include "util/fmt.hpp"

namespace quarn::ffi {
namespace {

using engine::Engine;
using errors::SecretsError;

// Serves the two methods that take a JSON argument. Only a decode failure becomes ValueError here;
// a SecretsError from storage goes through secrets_error_to_pyerr instead.
PyErrRecord value_error(std::string message) { return PyErrRecord::make(PyExc::ValueError, std::move(message)); }

// The first line, closed by "--" and a blank line, is the form CPython splits off a docstring as
// the text signature, so that separator must stay exactly as it is. A hex escape takes in every
// hex digit that follows it; the space after \x94 is what ends this one.
constexpr const char* kGetFilterConfigDoc =
    "secrets_get_filter_config($self)\n--\n\n"
    "v0.6.1 \xE2\x80\x94 Read current filter pattern catalog. Returns\n"
    "JSON-encoded `FilterConfig`.";

// The catalogue is replaced whole by the request's `new_config`, not merged with the stored one. A
// caller who wants to add one pattern has to read the catalogue, extend it and write all of it
// back.
constexpr const char* kUpdateFilterConfigDoc =
    "secrets_update_filter_config($self, updates_json, accessor)\n--\n\n"
    "v0.6.1 \xE2\x80\x94 Write a new filter pattern catalog. Returns\n"
    "JSON-encoded `FilterUpdateResult`.";

// An empty catalogue raises no error because get_filter_config answers a missing "global" row with
// an empty object at version 0. The same follows when a catalogue was written under another
// config_id: the update succeeds and reports a version, yet detection reads only "global".
constexpr const char* kProcessIncomingTextDoc =
    "secrets_process_incoming_text($self, text, source_message_id, accessor)\n--\n\n"
    "Detect and encrypt-and-store every secret in `text` per the\n"
    "configured filter catalog.\n"
    "\n"
    "Composes `SecretsService::get_filter_config` and\n"
    "`SecretsService::try_claim_secret` in one provided operation\n"
    "shared by both backends: it iterates each configured pattern,\n"
    "regex-matches against `text`, race-safely stores each unique\n"
    "match under a fresh UUID, and emits the filtered text with\n"
    "`{SECRET:<uuid>:<description>}` placeholders for the\n"
    "decapsulation path.\n"
    "\n"
    "Returns the JSON envelope `{\"filtered_text\": ..., \"refs\":\n"
    "[<SecretReference>, ...]}`. **An empty `refs` array means no\n"
    "pattern matched: either the input is clean, or the filter\n"
    "catalog has not been seeded \xE2\x80\x94 call\n"
    "`secrets_update_filter_config` first to install patterns.**\n"
    "\n"
    "Patterns are JSON shape:\n"
    "```json\n"
    "{\n"
    "  \"patterns\": [\n"
    "    {\n"
    "      \"pattern_id\": \"zentorix_api_key_v1\",\n"
    "      \"regex\": \"ztx_live_[A-Za-z0-9]{48}\",\n"
    "      \"description\": \"Zentorix API key\",\n"
    "      \"sensitivity\": \"high\",\n"
    "      \"auto_decapsulate_for_actions\": [\"tool\"]\n"
    "    }\n"
    "  ],\n"
    "  \"version\": 1\n"
    "}\n"
    "```\n"
    "Detection reads the catalog of config id \"global\"; install\n"
    "one by passing it as `new_config` of the request that\n"
    "`secrets_update_filter_config` takes:\n"
    "`{\"config_id\": \"global\", \"new_config\": <the catalog>}`.\n"
    "Regexes use RE2 syntax (no look-around, no back-references);\n"
    "`\\d`, `\\w`, `\\s` and `\\b` are ASCII classes, `\\p{...}` gives\n"
    "Unicode ones.\n"
    "\n"
    "For an agent-side detection flow, where the caller has already\n"
    "detected the secret and assigns the UUID and full metadata,\n"
    "use `secrets_store_detected_secret` instead; it bypasses the\n"
    "regex pipeline.";

// The promises on races and repeats rest on the claim's INSERT, not on a check made before it. A
// content_hmac clash ends as AlreadyClaimed and gives the stored row's reference; a UUID held by
// other content ends as UuidInUse. Example: "abc" stored under u1 and supplied again under u2
// answers already_claimed with u1, while "xyz" supplied under u1 is refused.
constexpr const char* kStoreDetectedSecretDoc =
    "secrets_store_detected_secret($self, payload_json, accessor)\n--\n\n"
    "v1.5.24 \xE2\x80\x94 Store an agent-detected secret\n"
    "with a caller-supplied UUID + full metadata bundle.\n"
    "\n"
    "`payload_json` decodes to `DetectedSecret`:\n"
    "```json\n"
    "{\n"
    "  \"secret_uuid\": \"<uuid-v4>\",\n"
    "  \"value\": \"<plaintext>\",\n"
    "  \"description\": \"...\",\n"
    "  \"sensitivity\": \"low\" | \"medium\" | \"high\" | \"critical\",\n"
    "  \"detected_pattern\": \"regex:openai_key_v1\",\n"
    "  \"context_hint\": \"in tool_args.api_key\",\n"
    "  \"source_message_id\": \"msg-123\",\n"
    "  \"auto_decapsulate_for_actions\": [\"tool\"],\n"
    "  \"manual_access_only\": false\n"
    "}\n"
    "```\n"
    "\n"
    "Returns the JSON envelope\n"
    "`{\"outcome\": \"stored\" | \"already_claimed\", \"ref\": <SecretReference>}`.\n"
    "\n"
    "**Race-safety** \xE2\x80\x94 INSERT with `content_hmac` dedup. Same\n"
    "plaintext under any caller path (this method or\n"
    "`try_claim_secret` inside `process_incoming_text`) resolves\n"
    "to `already_claimed` with the canonical existing\n"
    "`SecretReference` (which may carry a *different* UUID than\n"
    "the caller supplied \xE2\x80\x94 agent reconciles).\n"
    "\n"
    "**Idempotency** \xE2\x80\x94 re-supplying the same `(secret_uuid,\n"
    "value)` returns `already_claimed`. Re-supplying the same\n"
    "`secret_uuid` with a *different* `value` returns\n"
    "`InvalidArgument` (caller has a UUID-allocation bug).\n"
    "\n"
    "Distinct from `secrets_store_secret` (manually-keyed; persist\n"
    "generates the UUID; no detection metadata).\n"
    "Distinct from `secrets_process_incoming_text` (persist\n"
    "detects via regex catalog; agent has no UUID control).";

}  // namespace

// The span points into a function-local static array, so it stays valid after the return. The
// array is built on the first call.
std::span<const MethodDef> secrets_detection_methods() {
  // The handlers differ in error type on purpose. Those that decode JSON can fail in two ways, so
  // they return a finished PyErrRecord; the other two can fail only with a SecretsError and return
  // it as it is.
  static const MethodDef k[] = {
      engine_method<kStorageCall>("secrets_get_filter_config", kGetFilterConfigDoc, params(),
                                  [](Engine& e) -> Result<std::string, SecretsError> {
                                    // The lambda takes `auto&` because each backend has a Store
                                    // type of its own, and the body is compiled once for each of
                                    // them.
                                    auto config = engine::with_store<secrets::service::Store>(
                                        e.backend(), [](auto& s) { return s.get_filter_config(); });
                                    if (!config) return fail(std::move(config.error()));
                                    return secrets::encode_filter_config(*config);
                                  }),
      engine_method<kStorageCall>(
          "secrets_update_filter_config", kUpdateFilterConfigDoc, params(str_arg("updates_json"), str_arg("accessor")),
          [](Engine& e, std::string_view updates_json, std::string_view accessor) -> Result<std::string, PyErrRecord> {
            // Decoding comes before with_store, so malformed JSON never reaches the database.
            auto request = secrets::decode_filter_update_request(updates_json);
            if (!request) return fail(value_error(fmt::fill("FilterUpdateRequest decode: {}", request.error())));
            // The store makes checks of its own before its statement: U+0000 in config_id or
            // new_config, and the accessor text. Such a refusal is a SecretsError, so JSON that
            // decodes well but holds U+0000 is reported by its kind and not as the ValueError
            // above.
            auto result = engine::with_store<secrets::service::Store>(
                e.backend(), [&](auto& s) { return s.update_filter_config(*request, accessor); });
            // Mapped by hand because this handler's error type is already PyErrRecord.
            if (!result) return fail(secrets_error_to_pyerr(std::move(result.error())));
            return secrets::encode_filter_update_result(*result);
          }),
      engine_method<kStorageCall>(
          "secrets_process_incoming_text", kProcessIncomingTextDoc,
          params(str_arg("text"), str_arg("source_message_id"), str_arg("accessor")),
          [](Engine& e, std::string_view text, std::string_view source_message_id,
             std::string_view accessor) -> Result<std::string, SecretsError> {
            // The service is a temporary that ends with this statement, so nothing kept in `found`
            // may refer into it.
            auto found = secrets::SecretsService(e.backend()).process_incoming_text(text, source_message_id, accessor);
            if (!found) return fail(std::move(found.error()));
            return secrets::encode_detection_result(*found);
          }),
      engine_method<kStorageCall>(
          "secrets_store_detected_secret", kStoreDetectedSecretDoc,
          params(str_arg("payload_json"), str_arg("accessor")),
          [](Engine& e, std::string_view payload_json, std::string_view accessor) -> Result<std::string, PyErrRecord> {
            // As with the catalogue update, a payload that does not decode ends here, before a
            // service exists or a row is touched.
            auto secret = secrets::decode_detected_secret(payload_json);
            if (!secret) return fail(value_error(fmt::fill("DetectedSecret decode: {}", secret.error())));
            // A plaintext that is stored already is a success, not an error. The handler then
            // answers "already_claimed", and the caller must take the UUID from `ref` rather than
            // assume that its own was used.
            auto claimed = secrets::SecretsService(e.backend()).store_detected_secret(*secret, accessor);
            if (!claimed) return fail(secrets_error_to_pyerr(std::move(claimed.error())));
            return secrets::encode_claim_result(*claimed);
          }),
  };
  return k;
}

// Takes the function and not its result. As the array is a function-local static, a call finds it
// fully built even if it comes during static initialisation, whatever the order of the source
// files.
const EngineMethodTables kRegistered{"secrets.service", "secret detection", secrets_detection_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Method and argument names are plain strings here, and the compiler does not compare them with
// the table above. Renaming an argument means changing its str_arg, the signature line of its
// docstring and its entry here together.
void secrets_service_shapes(MethodShapes& s) {
  // A method can have entries on both sides: the update takes a FilterUpdateRequest and returns a
  // FilterUpdateResult. The text arguments of secrets_process_incoming_text are not JSON, so it
  // has only a return entry.
  s.returns<secrets::FilterConfig>("secrets_get_filter_config")
      .takes<secrets::FilterUpdateRequest>("secrets_update_filter_config", "updates_json")
      .returns<secrets::FilterUpdateResult>("secrets_update_filter_config")
      .takes<secrets::DetectedSecret>("secrets_store_detected_secret", "payload_json")
      .returns<secrets::shapes::ClaimResult>("secrets_store_detected_secret")
      .note<secrets::shapes::ClaimResult>(
          "\"stored\" for the first writer of the plaintext; every later one gets \"already_claimed\" with the "
          "reference of the row stored first, whose `uuid` may differ from the one it supplied.")
      .returns<secrets::shapes::DetectionResult>("secrets_process_incoming_text")
      .note<secrets::shapes::DetectionResult>(
          "`filtered_text` is the text with every detected secret replaced by its "
          "`{SECRET:<uuid>:<description>}` placeholder; `refs` holds one reference per distinct secret, in the "
          "order they were found (empty when no pattern matched).")
      .note<secrets::shapes::SortedReference>(
          "The members of a `SecretReference`, written in byte order of their names.")
      .add<secrets::SecretReference>();
}
}  // namespace
// Uses the same "secrets.service" name as kRegistered; keep the two equal when renaming either.
const EngineShapeTables kShapes{"secrets.service", secrets_service_shapes};

}  // namespace quarn::ffi
