// Engine methods of the media side of the consensus substrate: the media-sharing configuration,
// takedown admission, the takedown and key-grant listings and key-grant retirement.
#include <optional>
#include <string>
#include <type_traits>

#include "federation/directory/directory.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/json_args.hpp"
#include "ffi/json_shapes.hpp"
#include "json/describe.hpp"
#include "json/record.hpp"
#include "quarnnode/contribution.hpp"
#include "quarnnode/media/config.hpp"
#include "quarnnode/media/listings.hpp"
#include "quarnnode/media/takedown.hpp"
#include "quarnnode/method_support.hpp"
#include "quarnnode/moderation_rules.hpp"
#include "quarnnode/payloads.hpp"
#include "signing/local_signer.hpp"
#include "store/common/list_cursor.hpp"

namespace quarn::ffi {
namespace {

using quarnnode::ContributionEnvelope;
using quarnnode::ContributionListPage;

// Raised as a ValueError by the takedown method before any storage work, since each withdraws
// attestation has to be signed by this engine's own identity.
constexpr std::string_view kNoLocalSigner =
    "process_takedown_admission requires a hybrid (Ed25519 + ML-DSA-65) LocalSigner to sign federation-tier "
    "withdraws (QD 5.3.2.4.3.1); none is configured on this engine";

// An instant written as RFC 3339: "T", "t" or a blank between date and time, an offset required
// ("Z", "z" or +hh:mm / -hh:mm); ValueError "<what> now_iso parse: <reason>" otherwise.
Result<json::Timestamp, PyErrRecord> now_arg(std::string_view what, std::string_view text) {
  // The strict parser alone decides whether the text is accepted; the steps below run only after a
  // refusal and merely find words for it.
  if (auto t = json::parse_rfc3339_strict(text)) return *t;
  // Parsed a second time just for its error text. The value is dropped even if this parser accepts
  // the input, so a lenient reading never becomes the instant in use.
  auto lenient = json::parse_rfc3339(text);
  // If the lenient parser has no complaint, there is no reason to quote and the general one is
  // used. For the takedown method the message then reads "process_takedown_admission now_iso
  // parse: input contains invalid characters".
  const std::string reason = lenient ? std::string("input contains invalid characters") : lenient.error();
  return fail(PyErrRecord::make(PyExc::ValueError, fmt::concat(what, " now_iso parse: ", reason)));
}

// An optional JSON argument: None keeps the default record.
template <class T>
Result<T, PyErrRecord> optional_json_arg(std::string_view what, std::optional<std::string_view> text) {
  // Only None gives the default record. An empty string counts as a given argument and goes to the
  // decoder.
  if (!text) return T{};
  return decode_json_arg<T>(what, *text);
}

// Does the work of cursor_arg in methods.cpp but passes the label "ListCursor JSON" to the decoder
// where that one passes "ListCursor"; merging the two would change the label for one group of
// methods.
Result<std::optional<ListCursor>, PyErrRecord> list_cursor_arg(std::optional<std::string_view> text) {
  if (!text) return std::optional<ListCursor>{};
  auto c = decode_json_arg<ListCursor>("ListCursor JSON", *text);
  if (!c) return fail(std::move(c.error()));
  return std::optional<ListCursor>(std::move(*c));
}

// The common ending of the unpaged listings. It takes the store's Result by value, so a caller can
// nest the listing call directly and the list is moved, not copied, through node_answer.
Result<std::string, PyErrRecord> envelopes_json(Result<std::vector<ContributionEnvelope>, errors::NodeStoreError> r) {
  auto list = node_answer(std::move(r));
  if (!list) return fail(std::move(list.error()));
  // A listing without matches is a success and gives "[]".
  return json::encode(*list);
}

Result<std::string, PyErrRecord> page_json(Result<ContributionListPage, errors::NodeStoreError> r) {
  auto page = node_answer(std::move(r));
  if (!page) return fail(std::move(page.error()));
  return json::encode(*page);
}

// A filtered page: the filter and cursor arguments read, then `list(filter, cursor)` answered as
// its JSON page.
template <class Filter, class List>
Result<std::string, PyErrRecord> filtered_page_json(const char* filter_what, std::optional<std::string_view> filter_json,
                                                    std::optional<std::string_view> cursor_json, List&& list) {
  // Filter cannot be deduced from the arguments, so each caller names it. The filter is read
  // before the cursor and its error is the one reported when both are malformed.
  auto filter = optional_json_arg<Filter>(filter_what, filter_json);
  if (!filter) return fail(std::move(filter.error()));
  auto cursor = list_cursor_arg(cursor_json);
  if (!cursor) return fail(std::move(cursor.error()));
  // Reached only when both arguments were read, so `list` runs at most once and never with half of
  // its input. Filter and cursor are locals here, and the callback must not keep references to
  // them.
  return page_json(list(*filter, *cursor));
}

}  // namespace

// The two configuration methods are marked kLocalCall, as they touch only what is installed on the
// engine; the others work on the backend and are marked kStorageCall. A method that starts to read
// or write storage needs its mark changed with it.
std::span<const MethodDef> media_methods() {
  // Static for the sake of the returned span, which points into this array for as long as the
  // program runs.
  static const MethodDef k[] = {
      engine_method<kLocalCall>(
          "set_multimedia_config_json",
          "set_multimedia_config_json($self, config_json)\n--\n\n"
          "Install the media-sharing configuration (JSON `MultimediaConfigWire`) for this engine, replacing\n"
          "any installed one; None clears it. Never stored.",
          params(nullable_str_arg("config_json")),
          [](engine::Engine& e, std::optional<std::string_view> text) -> Result<void, PyErrRecord> {
            // None is an instruction of its own, to clear the configuration, so it is handled
            // before the decoder. An empty string does not clear anything; it is decoded like
            // other text.
            if (!text) {
              quarnnode::install_multimedia_config(e, nullptr);
              return {};
            }
            // Reading takes two steps: the JSON is decoded into the wire record, then the wire
            // record is turned into the configuration.
            auto wire = decode_json_arg<quarnnode::MultimediaConfigWire>("MultimediaConfig", *text);
            if (!wire) return fail(std::move(wire.error()));
            // This step can refuse a record that decoded well, and does so with a node store
            // error. Both refusals return before the install below, so a rejected text leaves the
            // installed configuration as it was.
            auto config = node_answer(quarnnode::multimedia_config_from_wire(*wire));
            if (!config) return fail(std::move(config.error()));
            // Installed as a shared pointer to const: a call that took a snapshot earlier keeps
            // its own configuration alive and unchanged while this one takes its place.
            quarnnode::install_multimedia_config(
                e, std::make_shared<const quarnnode::MultimediaConfig>(std::move(*config)));
            return {};
          }),
      engine_method<kLocalCall>(
          "get_multimedia_config_json",
          "get_multimedia_config_json($self)\n--\n\n"
          "The installed media-sharing configuration as JSON `MultimediaConfigWire` (lists sorted), or None.",
          params(), [](engine::Engine& e) -> Result<std::optional<std::string>, PyErrRecord> {
            // The snapshot is held in a local, so the configuration stays alive while it is
            // written out even if another call replaces it. A null snapshot means that none is
            // installed and gives None.
            auto config = quarnnode::multimedia_config_snapshot(e);
            if (!config) return std::optional<std::string>{};
            // Written in the wire form that set_multimedia_config_json takes. As the lists come
            // out sorted, the text need not equal the one that was installed.
            return std::optional<std::string>(quarnnode::multimedia_config_json(*config));
          }),
      engine_method<kStorageCall>(
          "quarnnode_process_takedown_admission_json",
          "quarnnode_process_takedown_admission_json($self, notice_payload_json, signer_key_id, now_iso)\n--\n\n"
          "Admit a takedown notice: withdraw every holder's holds attestation of the content, evict the\n"
          "holders when the legal basis calls for it, and report (JSON) with the counter-notice deadline.",
          params(str_arg("notice_payload_json"), key_id_arg("signer_key_id"), str_arg("now_iso")),
          [](engine::Engine& e, std::string_view notice_json, std::string_view signer_key_id,
             std::string_view now_iso) -> Result<std::string, PyErrRecord> {
            // The arguments are checked in a fixed order: notice, instant, signer. With several of
            // them wrong the caller sees the first, and none of these checks writes anything.
            auto notice = decode_json_arg<quarnnode::TakedownNoticePayload>("TakedownNoticePayload", notice_json);
            if (!notice) return fail(std::move(notice.error()));
            // The instant comes from the caller, not from a clock, and the counter-notice deadline
            // is counted from it.
            auto now = now_arg("process_takedown_admission", now_iso);
            if (!now) return fail(std::move(now.error()));
            const auto& local = e.local_signer();
            // The signer is required even if the content turns out to have no holders, because the
            // check precedes the listing of holders.
            if (!local) return fail(PyErrRecord::make(PyExc::ValueError, std::string(kNoLocalSigner)));
            // One snapshot for the whole call: a configuration set meanwhile does not reach it.
            const auto snapshot = quarnnode::multimedia_config_snapshot(e);
            // The request holds raw pointers and a string view and owns none of what they refer
            // to. The notice and the snapshot are locals of this lambda and so outlive the
            // admission call; a version that kept the request for later would need owners for
            // them.
            quarnnode::TakedownAdmission in;
            in.backend = &e.backend();
            in.directory = federation::engine_directory(e).get();
            in.local = local.get();
            in.snapshot = snapshot.get();
            in.notice = &*notice;
            in.signer_key_id = signer_key_id;
            // Cuts off everything below a microsecond before the admission uses the instant:
            // 12:00:00.123456789 becomes 12:00:00.123456. The retirement method further down
            // passes its instant on uncut.
            in.now = now->truncated_to_micros();
            // Getting a report does not mean that each holder was dealt with: a failed emission or
            // eviction is counted, not raised. With three holders and one failed emission the call
            // still succeeds, with withdraws_failed at 1, so the caller has to look at the failure
            // counts.
            auto report = node_answer(quarnnode::process_takedown_admission(in));
            if (!report) return fail(std::move(report.error()));
            auto text = quarnnode::takedown_report_to_json(*report);
            // The encoder fails with a plain string, not a node store error, so node_answer cannot
            // raise it and the record is made by hand. The admission has already done its work by
            // then, so this error does not mean that nothing was withdrawn.
            if (!text) return fail(PyErrRecord::make(PyExc::RuntimeError, "TakedownReport encode: " + text.error()));
            return std::move(*text);
          }),
      engine_method<kStorageCall>(
          "quarnnode_list_takedowns_for_json",
          "quarnnode_list_takedowns_for_json($self, content_sha256)\n--\n\n"
          "List the takedown_notice contributions filed against `content_sha256`, newest first, as a JSON\n"
          "array of `ContributionEnvelope`.",
          params(str_arg("content_sha256")), [](engine::Engine& e, std::string_view content_sha256) {
            // The hash is passed on as the text the caller gave, without decoding it here. The
            // lambda's return type is deduced from envelopes_json, so it needs none of its own.
            return envelopes_json(quarnnode::list_takedowns_for(e.backend(), content_sha256));
          }),
      engine_method<kStorageCall>(
          "quarnnode_list_takedowns_for_filtered_json",
          "quarnnode_list_takedowns_for_filtered_json($self, target_content_sha256, filter_json=None, "
          "cursor_json=None, limit=100)\n--\n\n"
          "Page through the takedown notices of a content hash, narrowed by a JSON `TakedownFilter`\n"
          "(claimant_key_id, since, until). Returns JSON `TakedownListPage` (items + next_cursor).",
          params(str_arg("target_content_sha256"), opt_str_arg("filter_json"), opt_str_arg("cursor_json"),
                 int_arg<std::int64_t>("limit", 100)),
          [](engine::Engine& e, std::string_view target, std::optional<std::string_view> filter_json,
             std::optional<std::string_view> cursor_json, std::int64_t limit) {
            // The filter type is named explicitly and its label goes into the decoder. The inner
            // lambda captures the target and the limit by reference, which holds because
            // filtered_page_json runs it before returning.
            return filtered_page_json<quarnnode::TakedownFilter>(
                "TakedownFilter JSON", filter_json, cursor_json, [&](const auto& filter, const auto& cursor) {
                  // Target and limit skip filtered_page_json altogether; it handles only the two
                  // arguments that may be absent. The limit is 100 when the caller leaves it out
                  // and is otherwise passed on unchanged.
                  return quarnnode::list_takedowns_for_filtered(e.backend(), target, filter, cursor, limit);
                });
          }),
      engine_method<kStorageCall>(
          "quarnnode_list_key_grants_for_json",
          "quarnnode_list_key_grants_for_json($self, recipient_key_id)\n--\n\n"
          "List the key_grant contributions for `recipient_key_id`, newest first, as a JSON array of\n"
          "`ContributionEnvelope`.",
          params(key_id_arg("recipient_key_id")), [](engine::Engine& e, std::string_view recipient) {
            // Takes no limit and no cursor, so the whole list is built in memory and encoded at
            // once; the filtered variant is the one that pages.
            return envelopes_json(quarnnode::list_key_grants_for(e.backend(), recipient));
          }),
      engine_method<kStorageCall>(
          "quarnnode_list_key_grants_for_content_json",
          "quarnnode_list_key_grants_for_content_json($self, content_sha256, recipient_key_id)\n--\n\n"
          "List the key_grant contributions matching both `content_sha256` and `recipient_key_id`, newest\n"
          "first, as a JSON array of `ContributionEnvelope`.",
          params(str_arg("content_sha256"), key_id_arg("recipient_key_id")),
          [](engine::Engine& e, std::string_view content_sha256, std::string_view recipient) {
            // Both arguments are text views, so the compiler would not notice them swapped: the
            // content hash comes first, then the recipient.
            return envelopes_json(quarnnode::list_key_grants_for_content(e.backend(), content_sha256, recipient));
          }),
      engine_method<kStorageCall>(
          "quarnnode_list_key_grants_for_stream_epoch_json",
          "quarnnode_list_key_grants_for_stream_epoch_json($self, stream_id, epoch)\n--\n\n"
          "List every stream/epoch-addressed key_grant contribution for (`stream_id`, `epoch`), newest\n"
          "first, as a JSON array of `ContributionEnvelope`; the consumer applies its own catch-up depth cap.",
          params(str_arg("stream_id"), int_arg<std::uint64_t>("epoch")),
          [](engine::Engine& e, std::string_view stream_id, std::uint64_t epoch) {
            // The epoch is an unsigned 64-bit number, unlike the signed limits of the page
            // listings. No limit is applied to the list here, so its length depends on how many
            // grants the stream's epoch has.
            return envelopes_json(quarnnode::list_key_grants_for_stream_epoch(e.backend(), stream_id, epoch));
          }),
      engine_method<kStorageCall>(
          "quarnnode_list_key_grants_for_filtered_json",
          "quarnnode_list_key_grants_for_filtered_json($self, recipient_key_id, filter_json=None, cursor_json=None, "
          "limit=100)\n--\n\n"
          "Page through the key grants of a recipient, narrowed by a JSON `KeyGrantFilter`\n"
          "(publisher_key_id, content_sha256, since, until). Returns JSON `KeyGrantListPage`.",
          params(key_id_arg("recipient_key_id"), opt_str_arg("filter_json"), opt_str_arg("cursor_json"),
                 int_arg<std::int64_t>("limit", 100)),
          [](engine::Engine& e, std::string_view recipient, std::optional<std::string_view> filter_json,
             std::optional<std::string_view> cursor_json, std::int64_t limit) {
            // The same path as for the filtered takedowns, with another filter type and the
            // recipient in place of the content hash. Here too a missing filter means a default
            // KeyGrantFilter and a missing cursor the first page.
            return filtered_page_json<quarnnode::KeyGrantFilter>(
                "KeyGrantFilter JSON", filter_json, cursor_json, [&](const auto& filter, const auto& cursor) {
                  return quarnnode::list_key_grants_for_filtered(e.backend(), recipient, filter, cursor, limit);
                });
          }),
      engine_method<kStorageCall>(
          "quarnnode_retire_key_grants_json",
          "quarnnode_retire_key_grants_json($self, actor_key_id, now_iso)\n--\n\n"
          "Supersede every live key grant this engine's local identity (`actor_key_id`: its key id or\n"
          "public key) has issued with a signed supersession. Returns JSON `RetireKeyGrantsReport`.",
          params(key_id_arg("actor_key_id"), str_arg("now_iso")),
          [](engine::Engine& e, std::string_view actor, std::string_view now_iso) -> Result<std::string, PyErrRecord> {
            // The label names the operation, not the Python method, so a bad instant is reported
            // as "retire_key_grants now_iso parse: ...".
            auto now = now_arg("retire_key_grants", now_iso);
            if (!now) return fail(std::move(now.error()));
            // The signer is handed over as a plain pointer, null when none is configured. This
            // method does not test it as the takedown method does, so retire_key_grants has to
            // answer that case. The rules are a temporary that lives until the full expression
            // ends, which is long enough for the call but not for keeping a reference.
            auto report = node_answer(quarnnode::retire_key_grants(
                e.backend(), quarnnode::engine_moderation_rules(e), e.local_signer().get(), actor, *now));
            if (!report) return fail(std::move(report.error()));
            // This writer returns its text directly and has no failure to pass on, unlike the
            // writer of the takedown report.
            return quarnnode::retire_key_grants_report_json(*report);
          }),
  };
  return k;
}

// Has the same name as the registration in methods.cpp without clashing, because a const object at
// namespace scope is private to its source file. The key "quarnnode.media" is also the one under
// which the shapes below are registered.
const EngineMethodTables kRegistered{"quarnnode.media", "node takedowns, key grants and media configuration",
                                     media_methods};

}  // namespace quarn::ffi

// The admission's report as takedown_report_to_json writes it, members in byte order of their
// names, every one always; declared only to describe it (WrittenOnly).
template <>
struct quarn::json::Describe<quarn::quarnnode::TakedownReport> {
  using T = quarn::quarnnode::TakedownReport;
  // The order is that of bytes, not of words: "holders_evict_failed" precedes "holders_evicted"
  // because after the common "holders_evict" the underscore (0x5F) is lower than "e" (0x65). A
  // member added to the report has to be entered here at its sorted place and in
  // takedown_report_to_json as well, since that writer does not use this table. kWriteNull records
  // that an absent deadline appears as null and is not left out.
  static constexpr auto def = json::record<T>(
      "TakedownReport", json::field("age_gate_applied", &T::age_gate_applied),
      json::field("holders_evict_failed", &T::holders_evict_failed),
      json::field("holders_evicted", &T::holders_evicted), json::field("holders_seen", &T::holders_seen),
      json::field("scheduled_eviction_at", &T::scheduled_eviction_at, json::kWriteNull),
      json::field("withdraws_emitted", &T::withdraws_emitted), json::field("withdraws_failed", &T::withdraws_failed));
};
// Like the description above, this has to stand before quarnnode_media_shapes, whose use of
// TakedownReport would otherwise instantiate the general template first.
template <>
struct quarn::json::WrittenOnly<quarn::quarnnode::TakedownReport> : std::true_type {};

namespace quarn::ffi {

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Names have to match the method table letter by letter, as nothing compares the two at compile
// time. Text and number arguments such as now_iso, epoch and limit have no entry, because only
// JSON arguments are described.
void quarnnode_media_shapes(MethodShapes& s) {
  using quarnnode::ContributionEnvelope;
  // The configuration is described by its wire record, the form that Python sends and receives,
  // and not by the MultimediaConfig kept on the engine. That get_multimedia_config_json may also
  // give None is told by its doc string, not here.
  s.takes<quarnnode::MultimediaConfigWire>("set_multimedia_config_json", "config_json")
      .returns<quarnnode::MultimediaConfigWire>("get_multimedia_config_json")
      .takes<quarnnode::TakedownNoticePayload>("quarnnode_process_takedown_admission_json", "notice_payload_json")
      .returns<quarnnode::TakedownReport>("quarnnode_process_takedown_admission_json")
      .note<quarnnode::TakedownReport>(
          "The counts of the holders the content's holder listing gave, of the withdraws attestations emitted "
          "and failed, and of the holders evicted and not evicted; `scheduled_eviction_at` ends the "
          "counter-notice window, written with the offset \"+00:00\" (null when the legal basis admits no "
          "counter-notice); `age_gate_applied` says the basis is age-gated under the media configuration.")
      .returns<std::vector<ContributionEnvelope>>("quarnnode_list_takedowns_for_json")
      .returns<std::vector<ContributionEnvelope>>("quarnnode_list_key_grants_for_json")
      .returns<std::vector<ContributionEnvelope>>("quarnnode_list_key_grants_for_content_json")
      .returns<std::vector<ContributionEnvelope>>("quarnnode_list_key_grants_for_stream_epoch_json")
      .returns<quarnnode::RetireKeyGrantsReport>("quarnnode_retire_key_grants_json")
      .takes<quarnnode::TakedownFilter>("quarnnode_list_takedowns_for_filtered_json", "filter_json")
      .takes<ListCursor>("quarnnode_list_takedowns_for_filtered_json", "cursor_json")
      .returns<quarnnode::ContributionListPage>("quarnnode_list_takedowns_for_filtered_json")
      .takes<quarnnode::KeyGrantFilter>("quarnnode_list_key_grants_for_filtered_json", "filter_json")
      .takes<ListCursor>("quarnnode_list_key_grants_for_filtered_json", "cursor_json")
      .returns<quarnnode::ContributionListPage>("quarnnode_list_key_grants_for_filtered_json")
      // The pages of takedown notices and of key grants are contribution pages.
      .same_as("KeyGrantListPage", "ContributionListPage")
      .same_as("TakedownListPage", "ContributionListPage");
}
}  // namespace
// Registers the function, which fills the MethodShapes it is given when called. A shape for a new
// media method goes into that function and needs no further registration.
const EngineShapeTables kShapes{"quarnnode.media", quarnnode_media_shapes};

}  // namespace quarn::ffi
