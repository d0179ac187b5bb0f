// Engine methods of fountain content and aggregation tiers. Each decodes and checks its arguments
// before any storage work; a StoreError is raised through store_error_to_pyerr (ValueError with the
// kind token for refusals, RuntimeError with the display text for backend failures).
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "fountain/records.hpp"
#include "fountain/store.hpp"
#include "json/reader.hpp"
#include "util/fmt.hpp"

namespace quarn::ffi {
namespace {

using fountain::AggregationMetaV1;
using fountain::FountainManifestV1;
using fountain::FountainSymbolV1;
using Sources = std::vector<std::pair<std::string, std::string>>;

// Exposes the fountain store to Python as a table of engine methods, and describes the JSON they
// exchange for the method reference. A call passes through its lambda in the table: text arguments
// become typed values, engine::with_store runs one store member on the engine's backend, and
// answer turns the outcome into a value or a Python error. Reads then render their records as JSON
// text. Two constants at namespace scope hand the method table and the shape descriptions over
// under the name "fountain". The method and argument names in both must agree, as they are matched
// by text only.
PyErrRecord value_error(std::string message) { return PyErrRecord::make(PyExc::ValueError, std::move(message)); }

// Decodes one JSON argument into T. A failure becomes a ValueError that starts with the argument's
// name, such as "decode agg_json: " followed by the decoder's own message, so a caller who passed
// several JSON texts can tell which one was wrong.
template <class T>
Result<T, PyErrRecord> decode_arg(std::string_view name, std::string_view text) {
  auto v = json::decode<T>(text);
  if (!v) return fail(value_error(fmt::concat("decode ", name, ": ", v.error().message())));
  return std::move(*v);
}

// PostgreSQL text cannot hold U+0000 and would cut a parameter at it: refused on both backends.
Result<void, PyErrRecord> refuse_nul(std::string_view name, bool has_nul) {
  // A cut parameter would name a different row: "ab", U+0000, "cd" would be looked up as "ab". The
  // caller computes has_nul, because a decoded manifest has many strings to search while a plain
  // argument has one.
  if (has_nul) return fail(value_error(fmt::concat(name, " contains U+0000")));
  return {};
}
// Checks several plain arguments at once, each given as a pair of the name to report and the text
// to search. The first one at fault in argument order decides the error.
template <class... S>
Result<void, PyErrRecord> refuse_nul_args(const std::pair<std::string_view, S>&... args) {
  // Starts as a success, which is also the answer for an empty list. The fold below runs left to
  // right, and once r holds a failure the conditional keeps it: with U+0000 in both content_id and
  // corpus_kind the message is "content_id contains U+0000", and corpus_kind is not searched.
  Result<void, PyErrRecord> r{};
  ((r = r ? refuse_nul(args.first, args.second.find('\0') != std::string_view::npos) : r), ...);
  return r;
}

// Sets a refused word apart from the rest of an error message, so that an empty word or one with
// stray spaces can still be seen there.
std::string quoted(std::string_view word) {
  std::string s;
  json::append_debug_quoted(s, word);
  return s;
}

// Carries a store result over to the error type the methods return. A success keeps its value, and
// an error is moved into the conversion, so r is spent afterwards.
template <class T>
Result<T, PyErrRecord> answer(Result<T, errors::StoreError> r) {
  if (!r) return fail(store_error_to_pyerr(std::move(r.error())));
  // A Result<void> holds no value to move out, so the branch that dereferences r must not be
  // compiled for it.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The manifest and symbols of a put, decoded and checked in argument order.
Result<std::pair<FountainManifestV1, std::vector<FountainSymbolV1>>, PyErrRecord> decode_unit(
    std::string_view manifest_json, std::string_view symbols_json) {
  // The manifest is decoded and checked completely before the symbols are looked at, so when both
  // texts are bad the error names manifest_json.
  auto manifest = decode_arg<FountainManifestV1>("manifest_json", manifest_json);
  if (!manifest) return fail(std::move(manifest.error()));
  if (auto ok = refuse_nul("manifest_json", fountain::has_nul(*manifest)); !ok) return fail(std::move(ok.error()));
  auto symbols = decode_arg<std::vector<FountainSymbolV1>>("symbols_json", symbols_json);
  if (!symbols) return fail(std::move(symbols.error()));
  if (auto ok = refuse_nul("symbols_json", fountain::has_nul(*symbols)); !ok) return fail(std::move(ok.error()));
  // Nothing has been compared between manifest and symbols at this point. Signatures, hashes and
  // the match between the two are left to the store's write.
  return std::pair{std::move(*manifest), std::move(*symbols)};
}

}  // namespace

// The table is a function-local static, built on the first call and kept until the program ends,
// which is what lets the returned span stay valid. In each entry the lambda takes the engine first
// and then one parameter for each item in params(...), in the same order, so the two lists must be
// changed together.
std::span<const MethodDef> fountain_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "put_fountain_content",
          "put_fountain_content($self, manifest_json, symbols_json)\n--\n\n"
          "Admit one fountain-coded content unit: its signed FountainManifestV1 and a JSON array of its "
          "FountainSymbolV1. The manifest's hybrid signature (Ed25519 and ML-DSA-65, by the keys its envelope names) "
          "and every symbol's SHA-256 are verified before anything is written; each symbol must also match every "
          "manifest already held for its content_id. The manifest is stored unless held; the symbols are stored or "
          "overwritten. Returns None.",
          params(str_arg("manifest_json"), str_arg("symbols_json")),
          [](engine::Engine& e, std::string_view manifest_json, std::string_view symbols_json) -> Result<void, PyErrRecord> {
            auto unit = decode_unit(manifest_json, symbols_json);
            if (!unit) return fail(std::move(unit.error()));
            // The lambda takes the store as auto& because its concrete type follows from the
            // backend, so the body must compile for whichever store with_store passes. It captures
            // by reference, which suffices because the result is needed before this frame ends.
            return answer(engine::with_store<fountain::Store>(
                e.backend(), [&](auto& s) { return s.write_content(unit->first, unit->second); }));
          }),
      engine_method<kStorageCall>(
          "evict_fountain_content_to_tier",
          "evict_fountain_content_to_tier($self, content_id, corpus_kind, tier)\n--\n\n"
          "Thin a content unit's symbols to what the tier keeps (full, t2, t3, t4 or t5), dropping the highest "
          "retention_priority first. The manifest stays. Returns the number of symbol rows deleted (0 without a "
          "manifest for the pair).",
          params(str_arg("content_id"), str_arg("corpus_kind"), str_arg("tier")),
          [](engine::Engine& e, std::string_view content_id, std::string_view corpus_kind,
             std::string_view tier) -> Result<std::uint64_t, PyErrRecord> {
            // The tier word gets no U+0000 check of its own: it is never sent to the store as
            // text, only as the parsed value.
            auto parsed = fountain::parse_tier(tier);
            if (!parsed) {
              // The accepted words are written out by hand here, in the doc string above and in
              // the target_tier message of descend_aggregated_sources. A tier added to parse_tier
              // has to be added in those places as well.
              return fail(value_error(fmt::concat("unknown fountain tier ", quoted(tier), " \u2014 one of full|t2|t3|t4|t5")));
            }
            // The name is wrapped in std::string_view because refuse_nul_args deduces only the
            // second type of each pair. A bare literal would make a pair starting with const
            // char*, and the call would not match.
            if (auto ok = refuse_nul_args(std::pair{std::string_view("content_id"), content_id},
                                          std::pair{std::string_view("corpus_kind"), corpus_kind});
                !ok) {
              return fail(std::move(ok.error()));
            }
            return answer(engine::with_store<fountain::Store>(e.backend(), [&](auto& s) {
              return s.evict_fountain_content_to_tier(content_id, corpus_kind, *parsed);
            }));
          }),
      engine_method<kStorageCall>(
          "evict_fountain_content_hard_delete",
          "evict_fountain_content_hard_delete($self, content_id, corpus_kind)\n--\n\n"
          "Delete every symbol of a content unit, whatever its priorities; the manifest stays, so the unit remains "
          "known by its envelope. Returns the number of symbol rows deleted (0 without a manifest for the pair).",
          params(str_arg("content_id"), str_arg("corpus_kind")),
          [](engine::Engine& e, std::string_view content_id, std::string_view corpus_kind) -> Result<std::uint64_t, PyErrRecord> {
            // There is no tier to parse here, so the two texts that identify the unit are all
            // there is to check before the delete.
            if (auto ok = refuse_nul_args(std::pair{std::string_view("content_id"), content_id},
                                          std::pair{std::string_view("corpus_kind"), corpus_kind});
                !ok) {
              return fail(std::move(ok.error()));
            }
            return answer(engine::with_store<fountain::Store>(e.backend(), [&](auto& s) {
              return s.evict_fountain_content_hard_delete(content_id, corpus_kind);
            }));
          }),
      engine_method<kStorageCall>(
          "list_held_fountain_content",
          "list_held_fountain_content($self, publisher_key_id)\n--\n\n"
          "The content units whose manifest names publisher_key_id as pqc_key_id, newest admission first, as a JSON "
          "array of {content_id, corpus_kind, pqc_key_id, original_content_length, n_source, k_repair, "
          "min_viable_symbols, symbol_size, held_symbols, recoverable, admitted_at}.",
          params(key_id_arg("publisher_key_id")),
          [](engine::Engine& e, std::string_view publisher_key_id) -> Result<std::string, PyErrRecord> {
            if (auto ok = refuse_nul_args(std::pair{std::string_view("publisher_key_id"), publisher_key_id}); !ok) {
              return fail(std::move(ok.error()));
            }
            // The records are held in a local first because the method returns text: answer
            // settles the error case, and the rendering below runs after the store call has
            // finished.
            auto items = answer(engine::with_store<fountain::Store>(
                e.backend(), [&](auto& s) { return s.list_held(publisher_key_id); }));
            if (!items) return fail(std::move(items.error()));
            return fountain::held_list_json(*items);
          }),
      engine_method<kStorageCall>(
          "get_fountain_content",
          "get_fountain_content($self, content_id, corpus_kind)\n--\n\n"
          "Read a content unit's manifest and every held symbol, each re-authenticated against the signed hash "
          "list, as JSON {manifest, min_viable_symbols, n_source, present, state, symbols}; state is full, partial "
          "or envelope_only (no symbols member). None when no manifest is held for the pair.",
          params(str_arg("content_id"), str_arg("corpus_kind")),
          [](engine::Engine& e, std::string_view content_id,
             std::string_view corpus_kind) -> Result<std::optional<std::string>, PyErrRecord> {
            if (auto ok = refuse_nul_args(std::pair{std::string_view("content_id"), content_id},
                                          std::pair{std::string_view("corpus_kind"), corpus_kind});
                !ok) {
              return fail(std::move(ok.error()));
            }
            // The result has two layers: the outer one tells whether the read worked, the inner
            // optional whether a manifest is held for the pair. They are tested in that order,
            // since the optional can be reached only through a successful result.
            auto read = answer(engine::with_store<fountain::Store>(
                e.backend(), [&](auto& s) { return s.read_content(content_id, corpus_kind); }));
            if (!read) return fail(std::move(read.error()));
            // An unknown pair is a successful answer without a value, which Python sees as None,
            // not an error.
            if (!*read) return std::optional<std::string>{};
            // The first star opens the Result and the second the optional; both were tested just
            // above.
            return std::optional<std::string>(fountain::content_read_json(**read));
          }),
      engine_method<kStorageCall>(
          "put_aggregated_tier",
          "put_aggregated_tier($self, manifest_json, symbols_json, agg_json, aggregated_at_unix_ms)\n--\n\n"
          "Admit a composite: its manifest and symbols pass the same checks as put_fountain_content, and agg_json "
          "(an AggregationMetaV1) must carry the composite manifest's keys' hybrid signature over AGG-META-v1 and "
          "the signed member commitment. The manifest, symbols and aggregation row are written in one transaction; "
          "a held manifest or aggregation row is kept. Returns None.",
          params(str_arg("manifest_json"), str_arg("symbols_json"), str_arg("agg_json"),
                 int_arg("aggregated_at_unix_ms")),
          [](engine::Engine& e, std::string_view manifest_json, std::string_view symbols_json, std::string_view agg_json,
             std::int64_t aggregated_at_unix_ms) -> Result<void, PyErrRecord> {
            // Sharing decode_unit with put_fountain_content keeps the argument checks of both
            // admissions the same. It also puts agg_json last: a fault in the manifest or the
            // symbols is reported before the aggregation text is decoded.
            auto unit = decode_unit(manifest_json, symbols_json);
            if (!unit) return fail(std::move(unit.error()));
            auto meta = decode_arg<AggregationMetaV1>("agg_json", agg_json);
            if (!meta) return fail(std::move(meta.error()));
            if (auto ok = refuse_nul("agg_json", fountain::has_nul(*meta)); !ok) return fail(std::move(ok.error()));
            return answer(engine::with_store<fountain::Store>(e.backend(), [&](auto& s) {
              // The timestamp goes to the store as the caller gave it; no clock is read here.
              return s.write_aggregated(unit->first, unit->second, *meta, aggregated_at_unix_ms);
            }));
          }),
      engine_method<kStorageCall>(
          "get_aggregation",
          "get_aggregation($self, aggregate_content_id)\n--\n\n"
          "The aggregation record of a composite as JSON {aggregate_content_id, source_corpus_kind, "
          "aggregation_level, fan_in, member_commitment, aggregation_meta (Base64), aggregated_at_unix_ms}, or None.",
          params(str_arg("aggregate_content_id")),
          [](engine::Engine& e, std::string_view id) -> Result<std::optional<std::string>, PyErrRecord> {
            if (auto ok = refuse_nul_args(std::pair{std::string_view("aggregate_content_id"), id}); !ok) {
              return fail(std::move(ok.error()));
            }
            auto record = answer(engine::with_store<fountain::Store>(
                e.backend(), [&](auto& s) { return s.read_aggregation(id); }));
            if (!record) return fail(std::move(record.error()));
            // As with get_fountain_content, a missing record is a success that becomes None, and
            // only a failed read raises.
            if (!*record) return std::optional<std::string>{};
            return std::optional<std::string>(fountain::aggregation_record_json(**record));
          }),
      engine_method<kStorageCall>(
          "list_aggregations_at_level",
          "list_aggregations_at_level($self, level, limit)\n--\n\n"
          "The aggregation records of one pyramid level as a JSON array, oldest aggregated_at_unix_ms first (ties "
          "by aggregate_content_id), at most limit of them ([] for a limit of 0 or less).",
          params(int_arg("level"), int_arg("limit")),
          [](engine::Engine& e, std::int64_t level, std::int64_t limit) -> Result<std::string, PyErrRecord> {
            // Both arguments are integers, so there is no text to search for U+0000. A limit of 0
            // or less is not refused here but passed on, and the documented answer to it is an
            // empty array.
            auto records = answer(engine::with_store<fountain::Store>(
                e.backend(), [&](auto& s) { return s.list_aggregations(level, limit); }));
            if (!records) return fail(std::move(records.error()));
            return fountain::aggregation_records_json(*records);
          }),
      engine_method<kStorageCall>(
          "descend_aggregated_sources",
          "descend_aggregated_sources($self, aggregate_content_id, sources_json, consent, under_capacity_pressure, "
          "target_tier=None)\n--\n\n"
          "Check that the sources ([[content_id, corpus_kind], ...]) re-derive the composite's member commitment, "
          "then hard-delete them (consent withdrawn), shed them to target_tier (under capacity pressure with a tier "
          "t2..t5) or keep them. Returns the number of symbol rows deleted. Not atomic: calling again after a "
          "failure completes the remaining sources.",
          params(str_arg("aggregate_content_id"), str_arg("sources_json"), str_arg("consent"),
                 bool_arg("under_capacity_pressure"), opt_str_arg("target_tier")),
          [](engine::Engine& e, std::string_view id, std::string_view sources_json, std::string_view consent,
             bool under_capacity_pressure, std::optional<std::string_view> target_tier) -> Result<std::uint64_t, PyErrRecord> {
            // Each inner array becomes a pair of content_id and corpus_kind: [["a","x"],["b","x"]]
            // gives two pairs, in the order written.
            auto sources = decode_arg<Sources>("sources_json", sources_json);
            if (!sources) return fail(std::move(sources.error()));
            auto parsed_consent = fountain::parse_consent(consent);
            if (!parsed_consent) {
              return fail(value_error(
                  fmt::concat("unknown consent ", quoted(consent), " \u2014 one of active|withdrawn|unknown")));
            }
            // Stays empty when target_tier was not given. The store receives the optional itself,
            // so an absent tier remains distinct from each named one.
            std::optional<fountain::FountainTier> tier;
            if (target_tier) {
              tier = fountain::parse_tier(*target_tier);
              // Without this test an unknown word would leave tier empty and pass for an omitted
              // argument, so the descent would run with a choice the caller did not make.
              if (!tier) {
                return fail(value_error(fmt::concat("unknown target_tier ", quoted(*target_tier),
                                                    " \u2014 one of full|t2|t3|t4|t5 or null (floor)")));
              }
            }
            if (auto ok = refuse_nul_args(std::pair{std::string_view("aggregate_content_id"), id}); !ok) {
              return fail(std::move(ok.error()));
            }
            // The whole list is checked before the store is called. The descent is not atomic, so
            // a bad last source found midway could leave earlier sources already deleted.
            for (const auto& [content_id, corpus_kind] : *sources) {
              // Both halves are reported as sources_json, the argument the caller passed. The
              // explicit std::string_view around the values keeps std::pair from deducing
              // std::string and copying each text.
              if (auto ok = refuse_nul_args(std::pair{std::string_view("sources_json"), std::string_view(content_id)},
                                            std::pair{std::string_view("sources_json"), std::string_view(corpus_kind)});
                  !ok) {
                return fail(std::move(ok.error()));
              }
            }
            return answer(engine::with_store<fountain::Store>(e.backend(), [&](auto& s) {
              // Consent, pressure and tier are passed on unjudged: the choice between deleting,
              // shedding and keeping is made in the store, after the member commitment has been
              // checked.
              return s.descend_aggregated_sources(id, *sources, *parsed_consent, under_capacity_pressure, tier);
            }));
          }),
      engine_method<kStorageCall>(
          "evict_aggregated_tier",
          "evict_aggregated_tier($self, aggregate_content_id, tier)\n--\n\n"
          "Shed the symbols of the composite aggregate_content_id when its recorded aggregation_level equals tier "
          "(0..2**32-1); its manifest and aggregation record stay. Returns the number of symbol rows deleted.",
          params(str_arg("aggregate_content_id"), int_arg<std::uint32_t>("tier")),
          [](engine::Engine& e, std::string_view id, std::uint32_t tier) -> Result<std::uint64_t, PyErrRecord> {
            if (auto ok = refuse_nul_args(std::pair{std::string_view("aggregate_content_id"), id}); !ok) {
              return fail(std::move(ok.error()));
            }
            // The tier arrives already narrowed to 32 unsigned bits by int_arg<std::uint32_t>.
            // Here it is a number to compare with the recorded aggregation_level, unlike the tier
            // words of evict_fountain_content_to_tier.
            return answer(engine::with_store<fountain::Store>(
                e.backend(), [&](auto& s) { return s.evict_aggregated_tier(id, tier); }));
          }),
  };
  return k;
}

// Passes the function itself, so the table can be fetched through it. No other code in this file
// reads the constant; it does its work by being constructed.
const EngineMethodTables kRegistered{"fountain", "fountain content and aggregation tiers", fountain_methods};

}  // namespace quarn::ffi

// A member kept as the exact JSON it was given.
template <>
struct quarn::json::TypeWording<quarn::fountain::ExactJson> {
  // The wording mentions no other type, so the ShapeSet goes unused. Like the specialisations
  // below, this one stands outside quarn::ffi, because it must be declared in a namespace
  // enclosing quarn::json, and ahead of fountain_shapes, whose use of the types would otherwise
  // pick the general template.
  static std::string text(ShapeSet&) { return "any JSON value"; }
};

// A content read as content_read_json writes it (members in bytewise order, "symbols" only for a
// full or partial read), declared only to describe it (WrittenOnly).
namespace quarn::fountain::shapes {
// An empty type that stands for the state text. Declaring the member as a plain string would lose
// the list of permitted words, which the specialisation of TypeWording below attaches to this
// type.
struct ContentReadState {};
struct ContentRead {
  FountainManifestV1 manifest;
  std::uint64_t min_viable_symbols = 0;
  std::uint64_t n_source = 0;
  std::uint64_t present = 0;
  ContentReadState state;
  // Optional because an envelope_only read has no such member at all, which differs from an empty
  // array.
  std::optional<std::vector<FountainSymbolV1>> symbols;
};
}  // namespace quarn::fountain::shapes

template <>
struct quarn::json::TypeWording<quarn::fountain::shapes::ContentReadState> {
  // These words have to stay the same as the states content_read_json writes, since nothing ties
  // the two together at compile time.
  static std::string text(ShapeSet&) { return R"(string, one of "full", "partial" or "envelope_only")"; }
};
template <>
struct quarn::json::Describe<quarn::fountain::shapes::ContentRead> {
  using T = quarn::fountain::shapes::ContentRead;
  // The fields are listed in the order they are written: "manifest" comes before
  // "min_viable_symbols" because a sorts before i, and "state" before "symbols" because t sorts
  // before y. The record is described under the name FountainContentRead, not under that of the
  // struct.
  static constexpr auto def = json::record<T>(
      "FountainContentRead", json::field("manifest", &T::manifest),
      json::field("min_viable_symbols", &T::min_viable_symbols), json::field("n_source", &T::n_source),
      json::field("present", &T::present), json::field("state", &T::state), json::field("symbols", &T::symbols));
};
// Marks the type as one that is described but not read from JSON, which fits the state member: it
// has no storage for a decoded word.
template <>
struct quarn::json::WrittenOnly<quarn::fountain::shapes::ContentRead> : std::true_type {};

namespace quarn::ffi {

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Ties the JSON arguments and results to their C++ types, by method and argument name. The names
// are plain strings, so renaming a method in the table means renaming it here too. Methods that
// return a count or nothing have no returns entry, and the two single-record reads give the type
// of the record alone, without the None they may also answer.
void fountain_shapes(MethodShapes& s) {
  s.takes<fountain::FountainManifestV1>("put_fountain_content", "manifest_json")
      .takes<std::vector<fountain::FountainSymbolV1>>("put_fountain_content", "symbols_json")
      .takes<fountain::FountainManifestV1>("put_aggregated_tier", "manifest_json")
      .takes<std::vector<fountain::FountainSymbolV1>>("put_aggregated_tier", "symbols_json")
      .takes<fountain::AggregationMetaV1>("put_aggregated_tier", "agg_json")
      .takes<Sources>("descend_aggregated_sources", "sources_json")
      .returns<std::vector<fountain::FountainHeldMeta>>("list_held_fountain_content")
      .returns<fountain::shapes::ContentRead>("get_fountain_content")
      .returns<fountain::AggregationRecordV1>("get_aggregation")
      .returns<std::vector<fountain::AggregationRecordV1>>("list_aggregations_at_level");
}
}  // namespace
// The counterpart of kRegistered for the descriptions, under the same "fountain" name and likewise
// handing over a function.
const EngineShapeTables kShapes{"fountain", fountain_shapes};

}  // namespace quarn::ffi
