// Engine methods of the consensus substrate: contributions, votes, the ledger reads, the
// attestation records and the delivery attestations of federation announcements.
#include <optional>
#include <string>

#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_args.hpp"
#include "ffi/json_shapes.hpp"
#include "ingest/verify/verify_at_ingest.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarnnode/attestation.hpp"
#include "quarnnode/contribution.hpp"
#include "quarnnode/delivery/attestation.hpp"
#include "quarnnode/delivery/store.hpp"
#include "quarnnode/method_support.hpp"
#include "quarnnode/moderation_rules.hpp"
#include "quarnnode/store.hpp"
#include "quarnnode/vote.hpp"
#include "signing/local_signer.hpp"
#include "store/common/list_cursor.hpp"

namespace quarn::ffi {
namespace {

// Gives the empty cursor its full type, so that the return in cursor_arg builds a successful
// Result holding an empty optional.
std::optional<ListCursor> no_cursor() { return std::nullopt; }

// The cursor argument: None for the first page, else the JSON text of a ListCursor.
Result<std::optional<ListCursor>, PyErrRecord> cursor_arg(std::optional<std::string_view> text) {
  // None is a success here, not an error: the caller's `!cursor` test fires only for text that
  // fails to decode, and the store sees the first page as an empty optional inside the Result.
  if (!text) return no_cursor();
  // An empty string is not None: it goes to the decoder like any other text and has to be a
  // ListCursor document.
  auto c = decode_json_arg<ListCursor>("ListCursor", *text);
  if (!c) return fail(std::move(c.error()));
  // The cursor is wrapped in an optional by name, so both exits of the function yield the same
  // type and the store calls take `*cursor` without asking which page is meant.
  return std::optional<ListCursor>(std::move(*c));
}

}  // namespace

// Each entry ties a Python name and doc string to its parameters and a lambda without captures.
// The lambdas share one path: decode the JSON arguments, run one operation inside with_store, let
// node_answer turn a store error into a Python one, then return nothing or text. The first failure
// ends the call, so a malformed argument never reaches the store.
std::span<const MethodDef> node_methods() {
  // The table is static because the function returns a span over it: it is built on the first call
  // and stays valid until the program ends. Each doc string opens with the method's name and
  // signature closed by a "--" line, the form from which CPython takes the text signature, so
  // parameter names there and in params() have to be changed together.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "quarnnode_put_contribution",
          "quarnnode_put_contribution($self, envelope_json)\n--\n\n"
          "v0.7.0 \u2014 Verify-and-insert a Contribution envelope.",
          params(str_arg("envelope_json")), [](engine::Engine& e, std::string_view text) -> Result<void, PyErrRecord> {
            // Decoding settles only whether the text is a ContributionEnvelope; what the envelope
            // claims is left to put_contribution, which gets it together with the moderation
            // rules.
            auto envelope = decode_json_arg<quarnnode::ContributionEnvelope>("ContributionEnvelope", text);
            if (!envelope) return fail(std::move(envelope.error()));
            // Fetched anew for each call and kept in a local, because the lambda below holds it by
            // reference while the store works.
            const auto rules = quarnnode::engine_moderation_rules(e);
            // The lambda takes `auto&` so that one body compiles for whichever store type
            // with_store hands it; a store type therefore has to offer put_contribution with these
            // arguments. node_answer then raises a refusal as "quarnnode_<kind>".
            return node_answer(engine::with_store<quarnnode::Store>(
                e.backend(), [&](auto& s) { return s.put_contribution(rules, *envelope); }));
          }),
      engine_method<kStorageCall>(
          "quarnnode_list_contributions",
          "quarnnode_list_contributions($self, filter_json, cursor_json, limit)\n--\n\n"
          "v0.7.0 \u2014 Page through `quarnnode.contributions`. Returns JSON\n"
          "`ContributionListPage` (items + optional next_cursor).",
          params(str_arg("filter_json"), nullable_str_arg("cursor_json"), int_arg<std::int64_t>("limit")),
          [](engine::Engine& e, std::string_view filter_json, std::optional<std::string_view> cursor_json,
             std::int64_t limit) -> Result<std::string, PyErrRecord> {
            // The filter is a required string, unlike the optional filters of the media listings,
            // so a caller without conditions still has to pass a JSON document.
            auto filter = decode_json_arg<quarnnode::ContributionsFilter>("ContributionsFilter", filter_json);
            if (!filter) return fail(std::move(filter.error()));
            // Read after the filter, so when both arguments are malformed the caller sees the
            // filter's error.
            auto cursor = cursor_arg(cursor_json);
            if (!cursor) return fail(std::move(cursor.error()));
            // The limit is handed on exactly as the caller gave it, zero and negative values
            // included; a lower or upper bound is the store's matter.
            auto page = node_answer(engine::with_store<quarnnode::Store>(
                e.backend(), [&](auto& s) { return s.list_contributions_json(*filter, *cursor, limit); }));
            if (!page) return fail(std::move(page.error()));
            // The store has already written the page as JSON, so the text is moved out of the
            // local result instead of being encoded a second time.
            return std::move(page->text);
          }),
      engine_method<kStorageCall>(
          "quarnnode_routable_contributors",
          "quarnnode_routable_contributors($self, domain, language)\n--\n\n"
          "v0.7.0 \u2014 List the active routable contributors for a (domain, language)\n"
          "pair. Returns a JSON array of `RoutableContributor`.",
          params(str_arg("domain"), str_arg("language")),
          [](engine::Engine& e, std::string_view domain, std::string_view language) -> Result<std::string, PyErrRecord> {
            // Both arguments are plain text with no JSON to decode, so the store call is the first
            // step that can refuse them.
            auto list = node_answer(engine::with_store<quarnnode::Store>(
                e.backend(), [&](auto& s) { return s.routable_contributors(domain, language); }));
            if (!list) return fail(std::move(list.error()));
            // The store gives records here, not text, so the encoding happens in this method; an
            // empty list becomes "[]", not None.
            return json::encode(*list);
          }),
  };
  return k;
}

// A namespace-scope object, so the table is announced while the program's static objects are set
// up. It receives the function and not the finished span, which lets the static table inside be
// built on first use. Being const it has internal linkage, so another source file of this
// namespace can use the same name.
const EngineMethodTables kRegistered{"quarnnode", "node contributions", node_methods};

// The methods of this file that the README lists under "node votes".
std::span<const MethodDef> node_methods_votes() {
  // A table of its own because a registration carries one README heading; a method moved between
  // the tables of this file also moves to another heading.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "quarnnode_cast_vote",
          "quarnnode_cast_vote($self, envelope_json)\n--\n\n"
          "v0.7.0 \u2014 Verify-and-insert a Vote envelope.",
          params(str_arg("envelope_json")), [](engine::Engine& e, std::string_view text) -> Result<void, PyErrRecord> {
            // A vote that does not decode ends the call here, before a store is opened.
            auto vote = decode_json_arg<quarnnode::VoteEnvelope>("VoteEnvelope", text);
            if (!vote) return fail(std::move(vote.error()));
            // Unlike put_contribution, cast_vote gets the envelope alone, with no moderation
            // rules. Its Result carries no value, so node_answer takes its void branch and Python
            // receives None.
            return node_answer(
                engine::with_store<quarnnode::Store>(e.backend(), [&](auto& s) { return s.cast_vote(*vote); }));
          }),
      engine_method<kStorageCall>(
          "quarnnode_list_votes",
          "quarnnode_list_votes($self, filter_json, cursor_json, limit)\n--\n\n"
          "v0.7.0 \u2014 Page through `quarnnode.votes`. Returns JSON `VoteListPage`\n"
          "(items + optional next_cursor).",
          params(str_arg("filter_json"), nullable_str_arg("cursor_json"), int_arg<std::int64_t>("limit")),
          [](engine::Engine& e, std::string_view filter_json, std::optional<std::string_view> cursor_json,
             std::int64_t limit) -> Result<std::string, PyErrRecord> {
            // The same order as in the contribution listing: filter, cursor, store. A bad filter
            // hides a bad cursor.
            auto filter = decode_json_arg<quarnnode::VotesFilter>("VotesFilter", filter_json);
            if (!filter) return fail(std::move(filter.error()));
            auto cursor = cursor_arg(cursor_json);
            if (!cursor) return fail(std::move(cursor.error()));
            // Filter and cursor are locals captured by reference; that holds because with_store
            // gives back the page itself, so the lambda has run before they go out of scope.
            auto page = node_answer(engine::with_store<quarnnode::Store>(
                e.backend(), [&](auto& s) { return s.list_votes_json(*filter, *cursor, limit); }));
            if (!page) return fail(std::move(page.error()));
            // Ready-made JSON from the store, passed on without another encoding.
            return std::move(page->text);
          }),
      engine_method<kStorageCall>(
          "quarnnode_read_vote_weight",
          "quarnnode_read_vote_weight($self, contributor_id, domain, language, subject)\n--\n\n"
          "v0.7.0 \u2014 A contributor's vote weight in a cell: credits x expertise\n"
          "multiplier x active-tier multiplier. Returns JSON `VoteWeight`, or None\n"
          "without standing in the cell.",
          params(str_arg("contributor_id"), str_arg("domain"), str_arg("language"), str_arg("subject")),
          [](engine::Engine& e, std::string_view contributor_id, std::string_view domain, std::string_view language,
             std::string_view subject) -> Result<std::optional<std::string>, PyErrRecord> {
            // The answer has two layers: the Result says whether the store could answer, the
            // optional inside says whether the contributor has a weight in this cell.
            auto weight = node_answer(engine::with_store<quarnnode::Store>(e.backend(), [&](auto& s) {
              return s.read_vote_weight(contributor_id, domain, language, subject);
            }));
            if (!weight) return fail(std::move(weight.error()));
            // The error test has to come first, since looking inside a failed Result is not
            // allowed. A store failure thus raises, a contributor without standing gives None, and
            // a weight gives JSON.
            if (!*weight) return std::optional<std::string>{};
            // The first star opens the Result, the second the optional; both were tested above.
            return std::optional<std::string>(json::encode(**weight));
          }),
  };
  return k;
}

// The registration key differs from that of the first table, while the README heading decides
// where the methods are listed.
const EngineMethodTables kRegisteredVotes{"quarnnode.votes", "node votes", node_methods_votes};

// The methods of this file that the README lists under "node attestations and filing guard".
std::span<const MethodDef> node_methods_attestations() {
  // The writing methods here return None on success and the two reading ones return a value.
  // Moderation, slashing, reconsideration and promotion go to quarnnode::Store, whereas the
  // delivery attestations go to quarnnode::delivery::Store, so the type given to with_store
  // matters when an entry is copied.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "quarnnode_put_moderation_event",
          "quarnnode_put_moderation_event($self, event_json)\n--\n\n"
          "Verify-and-insert a ModerationEvent (the accuser must hold the moderate duty).",
          params(str_arg("event_json")), [](engine::Engine& e, std::string_view text) -> Result<void, PyErrRecord> {
            auto event = decode_json_arg<quarnnode::ModerationEvent>("ModerationEvent", text);
            if (!event) return fail(std::move(event.error()));
            // Needed as for put_contribution: the store takes the engine's moderation rules along
            // with the event, and the lambda refers to this local.
            const auto rules = quarnnode::engine_moderation_rules(e);
            return node_answer(engine::with_store<quarnnode::Store>(
                e.backend(), [&](auto& s) { return s.put_moderation_event(rules, *event); }));
          }),
      engine_method<kStorageCall>(
          "quarnnode_put_slashing_attestation",
          "quarnnode_put_slashing_attestation($self, att_json)\n--\n\nVerify-and-insert a SlashingAttestation.",
          params(str_arg("att_json")), [](engine::Engine& e, std::string_view text) -> Result<void, PyErrRecord> {
            auto att = decode_json_arg<quarnnode::SlashingAttestation>("SlashingAttestation", text);
            if (!att) return fail(std::move(att.error()));
            // The attestation goes in alone: neither moderation rules nor the engine's own
            // identity are passed, so the store's checks rest on the record and on what it holds.
            return node_answer(engine::with_store<quarnnode::Store>(
                e.backend(), [&](auto& s) { return s.put_slashing_attestation(*att); }));
          }),
      engine_method<kStorageCall>(
          "quarnnode_put_reconsideration_request",
          "quarnnode_put_reconsideration_request($self, req_json)\n--\n\nVerify-and-insert a ReconsiderationRequest.",
          params(str_arg("req_json")), [](engine::Engine& e, std::string_view text) -> Result<void, PyErrRecord> {
            auto req = decode_json_arg<quarnnode::ReconsiderationRequest>("ReconsiderationRequest", text);
            if (!req) return fail(std::move(req.error()));
            // The request has its own record type and store operation; the attestation that
            // answers it comes through the next method.
            return node_answer(engine::with_store<quarnnode::Store>(
                e.backend(), [&](auto& s) { return s.put_reconsideration_request(*req); }));
          }),
      engine_method<kStorageCall>(
          "quarnnode_put_reconsideration_attestation",
          "quarnnode_put_reconsideration_attestation($self, att_json)\n--\n\n"
          "Verify-and-insert a ReconsiderationAttestation.",
          params(str_arg("att_json")), [](engine::Engine& e, std::string_view text) -> Result<void, PyErrRecord> {
            auto att = decode_json_arg<quarnnode::ReconsiderationAttestation>("ReconsiderationAttestation", text);
            if (!att) return fail(std::move(att.error()));
            // The Python argument is called att_json here as well as for slashing and promotion,
            // but each method decodes a different record type.
            return node_answer(engine::with_store<quarnnode::Store>(
                e.backend(), [&](auto& s) { return s.put_reconsideration_attestation(*att); }));
          }),
      engine_method<kStorageCall>(
          "quarnnode_put_promotion_attestation",
          "quarnnode_put_promotion_attestation($self, att_json)\n--\n\n"
          "Verify-and-insert a PromotionAttestation into `quarnnode.promotion_attestations` and\n"
          "transactionally flip the named target rows' `is_canonical` to TRUE. The attester must be\n"
          "a federation key in force or this engine's own identity.",
          params(str_arg("att_json")), [](engine::Engine& e, std::string_view text) -> Result<void, PyErrRecord> {
            auto att = decode_json_arg<quarnnode::PromotionAttestation>("PromotionAttestation", text);
            if (!att) return fail(std::move(att.error()));
            // Stays empty on an engine without a signer. The call still goes ahead, and then only
            // a federation key in force can qualify as the attester.
            std::optional<std::string> local;
            // The engine's identity is passed as the base64 text of its public key, not as a key
            // id, so a change of this encoding has to be matched wherever the store compares it.
            if (const auto& signer = e.local_signer()) local = crypto::base64_encode(signer->public_key());
            return node_answer(engine::with_store<quarnnode::Store>(
                e.backend(), [&](auto& s) { return s.put_promotion_attestation(*att, local); }));
          }),
      engine_method<kStorageCall>(
          "quarnnode_put_delivery_attestation",
          "quarnnode_put_delivery_attestation($self, attestation_json)\n--\n\n"
          "Verify-and-insert a DeliveryAttestation of a federation announcement. The hybrid\n"
          "signature is verified against the key registered for `peer_key_id` before the insert,\n"
          "which is idempotent on (announcement_id, peer_key_id): a pair already stored is kept\n"
          "and the call still returns None.",
          params(str_arg("attestation_json")),
          [](engine::Engine& e, std::string_view text) -> Result<void, PyErrRecord> {
            auto att = decode_json_arg<quarnnode::delivery::DeliveryAttestation>("DeliveryAttestation", text);
            if (!att) return fail(std::move(att.error()));
            // Built before the store call and captured by reference: put() needs it to find the
            // key registered for the peer and verify the signature ahead of the insert.
            const verify::KeyLookup keys = ingest::current_key_lookup(e.backend());
            // A first insert and a repeated pair both come back as None, so a caller cannot learn
            // from the return value whether a row was added.
            return node_answer(engine::with_store<quarnnode::delivery::Store>(
                e.backend(), [&](auto& s) { return s.put(*att, keys); }));
          }),
      engine_method<kStorageCall>(
          "quarnnode_list_delivery_attestations",
          "quarnnode_list_delivery_attestations($self, announcement_id)\n--\n\n"
          "All delivery attestations of a federation announcement, newest received_at first,\n"
          "as a JSON array of DeliveryAttestation.",
          params(str_arg("announcement_id")),
          [](engine::Engine& e, std::string_view id) -> Result<std::string, PyErrRecord> {
            // No encoding step follows, because the delivery store's list() already answers with
            // the JSON text of the array.
            return node_answer(
                engine::with_store<quarnnode::delivery::Store>(e.backend(), [&](auto& s) { return s.list(id); }));
          }),
      engine_method<kStorageCall>(
          "quarnnode_count_delivery_attestations",
          "quarnnode_count_delivery_attestations($self, announcement_id)\n--\n\n"
          "The number of delivery attestations of a federation announcement.",
          params(str_arg("announcement_id")),
          [](engine::Engine& e, std::string_view id) -> Result<std::uint64_t, PyErrRecord> {
            // The count goes back as an integer, not as JSON, which is why quarnnode_shapes has no
            // entry for this method.
            return node_answer(
                engine::with_store<quarnnode::delivery::Store>(e.backend(), [&](auto& s) { return s.count(id); }));
          }),
  };
  return k;
}

// The third registration of this file; the shapes of its methods are nevertheless given under the
// single key "quarnnode" at the end of the file.
const EngineMethodTables kRegisteredAttestations{"quarnnode.attestations", "node attestations and filing guard",
                                                 node_methods_attestations};

}  // namespace quarn::ffi

// An announcement's kind: a named kind, or a custom one carrying its text.
template <>
struct quarn::json::TypeWording<quarn::quarnnode::AnnouncementKind> {
  // Replaces the generated wording for this one type. The specialization has to stand before
  // quarnnode_shapes, since C++ does not allow a template to be specialized after a use has
  // already instantiated it.
  static std::string text(ShapeSet& s) {
    // The literal continues the sentence begun by the list of named kinds, hence its leading
    // blank. It takes the bare name "custom" out again, because a custom kind has to carry its
    // text.
    return wording<quarn::quarnnode::AnnouncementKindName>(s) +
           " other than \"custom\" (or an object holding it as its one member, with null), or {\"custom\": string}";
  }
};

namespace quarn::ffi {

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Ties methods and arguments to record types by name alone. The strings repeat those in the method
// tables and the compiler does not compare them, so a renamed method or argument has to be changed
// here too. Plain text and number arguments have no entry, nor do methods that return None or a
// number have a `returns`.
void quarnnode_shapes(MethodShapes& s) {
  // Each `takes` names the type that the method's body decodes, and must follow it when it
  // changes. For the two page listings the `returns` type is the only mention of the page's record
  // in this file, because their bodies pass on finished text.
  s.takes<quarnnode::ContributionEnvelope>("quarnnode_put_contribution", "envelope_json")
      .takes<quarnnode::ContributionsFilter>("quarnnode_list_contributions", "filter_json")
      .takes<ListCursor>("quarnnode_list_contributions", "cursor_json")
      .returns<quarnnode::ContributionListPage>("quarnnode_list_contributions")
      .returns<std::vector<quarnnode::RoutableContributor>>("quarnnode_routable_contributors")
      .takes<quarnnode::VoteEnvelope>("quarnnode_cast_vote", "envelope_json")
      .takes<quarnnode::VotesFilter>("quarnnode_list_votes", "filter_json")
      .takes<ListCursor>("quarnnode_list_votes", "cursor_json")
      .returns<quarnnode::VoteListPage>("quarnnode_list_votes")
      .returns<quarnnode::VoteWeight>("quarnnode_read_vote_weight")
      .takes<quarnnode::ModerationEvent>("quarnnode_put_moderation_event", "event_json")
      .takes<quarnnode::SlashingAttestation>("quarnnode_put_slashing_attestation", "att_json")
      .takes<quarnnode::ReconsiderationRequest>("quarnnode_put_reconsideration_request", "req_json")
      .takes<quarnnode::ReconsiderationAttestation>("quarnnode_put_reconsideration_attestation", "att_json")
      .takes<quarnnode::PromotionAttestation>("quarnnode_put_promotion_attestation", "att_json")
      .takes<quarnnode::delivery::DeliveryAttestation>("quarnnode_put_delivery_attestation", "attestation_json")
      .returns<std::vector<quarnnode::delivery::DeliveryAttestation>>("quarnnode_list_delivery_attestations");
}
}  // namespace
// One registration covers the methods of all three tables above, so a shape for a new vote or
// attestation method also belongs in quarnnode_shapes.
const EngineShapeTables kShapes{"quarnnode", quarnnode_shapes};

}  // namespace quarn::ffi
