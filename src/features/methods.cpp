// Engine methods of the trace features and classifications columns. Store failures are raised as RuntimeError with the
// operation's name before the backend's display text; these methods use no table-store kinds.
#include "features/shapes.hpp"
#include "features/store.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "pipeline/extract/features.hpp"
#include "util/fmt.hpp"

namespace quarn::ffi {
namespace {

// Puts the store operation's name in front, not the Python method's: a failure "timeout" under
// get_features reads "read_features: backend: timeout". The docstrings below promise these
// prefixes, so a change here must be made there too.
PyErrRecord store_failure(std::string_view op, std::string_view text) {
  return PyErrRecord::make(PyExc::RuntimeError, fmt::concat(op, ": backend: ", text));
}

// PostgreSQL text cannot hold U+0000 and SQLite would match it where PostgreSQL refuses: both
// backends refuse such an id alike, before any storage work.
Result<void, PyErrRecord> refuse_nul_ids(std::string_view trace_id, std::string_view thought_id) {
  // The names travel with the values so that the message can say which id is at fault; trace_id
  // comes first and is the one named when both hold a U+0000. The search covers the view's whole
  // length, so a zero in the middle of an id is found, where a C string function would stop at it.
  for (const auto& [name, value] : {std::pair{"trace_id", trace_id}, std::pair{"thought_id", thought_id}}) {
    if (value.find('\0') != std::string_view::npos) {
      return fail(PyErrRecord::make(PyExc::ValueError, fmt::concat(name, " contains U+0000")));
    }
  }
  return {};
}

}  // namespace

// Each entry joins a name, a docstring, the argument list and the function that runs the call. The
// docstring's first line up to "--" is the form from which CPython takes the text signature, so it
// has to agree with params, and params with the order of the lambda's arguments. The functions
// share one pattern: refuse bad input as ValueError, run one store operation, and turn its failure
// into RuntimeError.
std::span<const MethodDef> feature_methods() {
  // Static because the returned span points into this array. It is built on the first call, so it
  // is ready whenever that call comes, even during the start-up of other static objects.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "get_features",
          "get_features($self, trace_id, thought_id)\n--\n\n"
          "The extracted Features record of one thought of one trace, as compact JSON text written afresh from the "
          "stored record (members in declaration order, unknown members gone, times cut to whole microseconds) of "
          "the pair's first trace_events row (lowest event_id) that holds one, or None when no row does. The "
          "pair is the whole address: rows of every agent are read, so the caller must be trusted with all of "
          "them. Store failures raise RuntimeError \"read_features: backend: ...\".",
          params(str_arg("trace_id"), str_arg("thought_id")),
          [](engine::Engine& e, std::string_view trace_id,
             std::string_view thought_id) -> Result<std::optional<std::string>, PyErrRecord> {
            if (auto ok = refuse_nul_ids(trace_id, thought_id); !ok) return fail(std::move(ok.error()));
            // The lambda takes its store as auto& because Store is a template over the dialect,
            // and one body has to serve whichever backend the engine has.
            auto record = engine::with_store<features::Store>(
                e.backend(), [&](auto& s) { return s.read_features(trace_id, thought_id); });
            if (!record) return fail(store_failure("read_features", record.error()));
            // Two layers are opened here: the Result says whether the store worked, the optional
            // inside it whether a record was found. An empty optional is a success and becomes
            // None, so it must be tested before the double dereference below.
            if (!*record) return std::optional<std::string>{};
            return std::optional<std::string>(pipeline::features_to_json(**record));
          }),
      engine_method<kStorageCall>(
          "set_features",
          "set_features($self, trace_id, thought_id, features_json)\n--\n\n"
          "Replace the extracted Features record on every trace_events row of the pair with the record given as "
          "JSON text (the shape get_features answers; an array of the eight members in order is accepted too), "
          "its step times cut to whole microseconds. A pair without rows is left as it is and is no error; no row "
          "is created. The pair is the whole address: rows of every agent are written, so the caller must be "
          "trusted with all of them. A text that "
          "is no Features record (also a cost_estimate beyond double precision or a text holding U+0000) raises "
          "ValueError \"Features JSON decode: ...\" before any storage work; store failures raise RuntimeError "
          "\"write_features: backend: ...\".",
          params(str_arg("trace_id"), str_arg("thought_id"), str_arg("features_json")),
          [](engine::Engine& e, std::string_view trace_id, std::string_view thought_id,
             std::string_view features_json) -> Result<void, PyErrRecord> {
            // The JSON is decoded before the ids are checked. When both are bad, the caller
            // therefore sees the decode error and not the one about the id.
            auto record = pipeline::features_from_json(features_json);
            if (!record) {
              return fail(PyErrRecord::make(PyExc::ValueError,
                                            fmt::concat("Features JSON decode: ", record.error().message())));
            }
            if (auto ok = refuse_nul_ids(trace_id, thought_id); !ok) return fail(std::move(ok.error()));
            // The store gets the decoded record and not the caller's text, so what is written is
            // encoded afresh.
            auto written = engine::with_store<features::Store>(
                e.backend(), [&](auto& s) { return s.write_features(trace_id, thought_id, *record); });
            if (!written) return fail(store_failure("write_features", written.error()));
            return {};
          }),
      engine_method<kStorageCall>(
          "get_classifications",
          "get_classifications($self, trace_id, thought_id)\n--\n\n"
          "The content classification matches of one thought of one trace, as compact JSON text: a list per "
          "trace component of the matches found in it, each an object of its ten members in order (absent "
          "optional members null, unknown members gone), written afresh from the stored document of the "
          "pair's first trace_events row (lowest event_id) that holds one; \"[]\" when no row does. The pair "
          "is the whole address: rows of every agent are read, so the caller must be trusted with all of them. "
          "Store failures raise RuntimeError \"read_classifications: backend: ...\".",
          params(str_arg("trace_id"), str_arg("thought_id")),
          [](engine::Engine& e, std::string_view trace_id,
             std::string_view thought_id) -> Result<std::string, PyErrRecord> {
            if (auto ok = refuse_nul_ids(trace_id, thought_id); !ok) return fail(std::move(ok.error()));
            auto doc = engine::with_store<features::Store>(
                e.backend(), [&](auto& s) { return s.read_classifications(trace_id, thought_id); });
            if (!doc) return fail(store_failure("read_classifications", doc.error()));
            // There is no optional to open here, unlike in get_features: the store answers with a
            // document in either case. A pair whose stored document is an empty list and a pair
            // with none both give "[]", so a caller cannot tell them apart.
            return features::classifications_to_json(*doc);
          }),
      engine_method<kStorageCall>(
          "set_classifications",
          "set_classifications($self, trace_id, thought_id, classifications_json)\n--\n\n"
          "Replace the classifications document on every trace_events row of the pair with the one given as "
          "JSON text (the shape get_classifications answers; records may also be arrays of their ten members "
          "in order), its learning times cut to whole microseconds. A pair without rows is left as it is and is "
          "no error; no row is created. The pair is the whole address: rows of every agent are written, so the "
          "caller must be trusted with all of them. A text that is no classifications document (also a "
          "confidence, effectiveness or false_positive_rate beyond single precision or one single precision "
          "keeps as 0, or a text holding U+0000) raises ValueError \"classifications JSON decode: ...\" before "
          "any storage work; store failures raise RuntimeError \"write_classifications: backend: ...\".",
          params(str_arg("trace_id"), str_arg("thought_id"), str_arg("classifications_json")),
          [](engine::Engine& e, std::string_view trace_id, std::string_view thought_id,
             std::string_view classifications_json) -> Result<void, PyErrRecord> {
            // A U+0000 inside the document is refused by this call and so gets the
            // "classifications JSON decode: " prefix, while one in an id is caught by
            // refuse_nul_ids below with its own message. The text "[]" is a valid document and
            // replaces the stored one with an empty list.
            auto doc = features::parse_classifications(classifications_json);
            if (!doc) {
              return fail(PyErrRecord::make(PyExc::ValueError,
                                            fmt::concat("classifications JSON decode: ", doc.error().message())));
            }
            if (auto ok = refuse_nul_ids(trace_id, thought_id); !ok) return fail(std::move(ok.error()));
            // Handing over the parsed document is what drops unknown members and turns records
            // given as arrays into objects before anything is stored.
            auto written = engine::with_store<features::Store>(
                e.backend(), [&](auto& s) { return s.write_classifications(trace_id, thought_id, *doc); });
            if (!written) return fail(store_failure("write_classifications", written.error()));
            return {};
          }),
  };
  return k;
}

// Takes the function and not its table; the array is built inside feature_methods when that is
// called.
const EngineMethodTables kRegistered{"features", "trace features and classifications", feature_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Methods and arguments are named here by plain strings that repeat those in feature_methods, so a
// rename there has to be made here as well. The shape given for get_features is the record alone;
// that the method may also answer None is said in its docstring.
void features_shapes(MethodShapes& s) {
  s.takes<features::shapes::FeaturesShape>("set_features", "features_json")
      .returns<features::shapes::FeaturesShape>("get_features")
      .returns<features::Classifications>("get_classifications")
      .takes<features::Classifications>("set_classifications", "classifications_json");
}
}  // namespace
const EngineShapeTables kShapes{"features", features_shapes};

}  // namespace quarn::ffi
