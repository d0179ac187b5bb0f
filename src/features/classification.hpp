// Content classification matches: what a content matcher found in one span of one trace component
// (the class of content, how it was found, how sensitive it is, what is done with it, where it lies,
// with what confidence and learning state). The matches of one (trace_id, thought_id) pair form one
// document, a list per trace component of the matches found in it, kept in trace_events.classifications.
//
// The document is read strictly and written in one form: a document read back is always the
// writer's text, whatever form it was given in (unknown members dropped, arrays given for records
// written as objects, absent optional members written as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "json/single.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "secrets/core/cipher.hpp"
#include "secrets/storage/records.hpp"
#include "util/result.hpp"

namespace quarn::features {

// The 36 plain content classes, then Custom, which carries the producer's own text.
enum class ContentClassKind : std::uint8_t {
  ApiKey, BearerToken, Password, UrlWithAuth, PrivateKey, CreditCard, SocialSecurity, AwsAccessKey,
  AwsSecretKey, GithubToken, SlackToken, DiscordToken, AgentMention, AgentName, DirectMessage, WallOfText,
  MessageFlood, EmojiSpam, CapsAbuse, PromptInjection, MalformedJson, ExcessiveLength, PersonName,
  Organization, Location, EmailAddress, PhoneNumber, IpAddress, UserId, MessageId, ChannelId,
  MiscNamedEntity, FreeFormText, ToolArgs, ObservationContent, ThoughtContent, Custom,
};

struct ContentClass {
  ContentClassKind kind = ContentClassKind::ApiKey;
  std::string custom;  // the text of Custom; empty for the others
  bool operator==(const ContentClass&) const = default;
};

enum class MatchMethod : std::uint8_t { Regex, Walker, Length, Count, Frequency, Custom, Semantic, Ner };
enum class MatchAction : std::uint8_t { AnnotateOnly, ScrubReplace, EncryptAndStore, Hash, Pseudonymize, Drop, Reject };
using secrets::Sensitivity;

// A vocabulary word read from its name or from the one-member object {"name": null}; written as
// the name.
template <class E>
struct Word {
  E value{};
  bool operator==(const Word&) const = default;
};

// What the matcher has learnt about its own matches.
struct LearningState {
  json::Single effectiveness;
  json::Single false_positive_rate;
  std::uint64_t true_positive_count = 0;
  std::uint64_t false_positive_count = 0;
  std::optional<json::Timestamp> last_triggered;
  json::Timestamp created_at;
  std::string created_by;
  bool enabled = false;
  bool operator==(const LearningState&) const = default;
};

// Where the match lies: in a component of the batch (its position, and a path inside it), or in
// text given inline.
struct BatchComponent {
  std::uint64_t index = 0;
  std::optional<std::string> json_path;
  bool operator==(const BatchComponent&) const = default;
};
struct InlineText {
  std::optional<std::string> json_path;
  bool operator==(const InlineText&) const = default;
};
struct MatchAddress {
  std::variant<BatchComponent, InlineText> v;
  bool operator==(const MatchAddress&) const = default;
};

struct ContentClassMatch {
  ContentClass class_;
  Word<MatchMethod> method;
  Word<Sensitivity> sensitivity;
  Word<MatchAction> action;
  std::string matcher_id;
  MatchAddress address;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> span;  // the producer's two offsets, as given
  json::Single confidence;
  std::optional<LearningState> learning;
  std::optional<std::string> secret_uuid;  // names a stored secret; no form required
  bool operator==(const ContentClassMatch&) const = default;
};

// One list of matches per trace component.
using Classifications = std::vector<std::vector<ContentClassMatch>>;

// The document from a caller's or a stored JSON text. Besides malformed or mis-shaped input it
// refuses, as an invalid value, a float member beyond single precision or one single precision
// would keep as 0 (neither would read back as given) and a text anywhere holding U+0000. Failures
// read from text carry the position.
Result<Classifications, json::Error> parse_classifications(std::string_view text);
// The same rules over an already parsed value (a stored JSON column); failures carry no position.
Result<Classifications, json::Error> classifications_from_value(const json::Value& value);
// Compact text: every record an object of its ten members in declaration order.
std::string classifications_to_json(const Classifications& c);

}  // namespace quarn::features

template <>
struct quarn::json::Describe<quarn::features::ContentClassKind> {
  using K = quarn::features::ContentClassKind;
  // The content class itself is the kind with its value (features/shapes.hpp).
  static constexpr std::string_view shape_name = "ContentClassKind";
  static constexpr auto def = json::string_enum<K>(
      "ContentClass", json::wire("ApiKey", K::ApiKey), json::wire("BearerToken", K::BearerToken),
      json::wire("Password", K::Password), json::wire("UrlWithAuth", K::UrlWithAuth),
      json::wire("PrivateKey", K::PrivateKey), json::wire("CreditCard", K::CreditCard),
      json::wire("SocialSecurity", K::SocialSecurity), json::wire("AwsAccessKey", K::AwsAccessKey),
      json::wire("AwsSecretKey", K::AwsSecretKey), json::wire("GithubToken", K::GithubToken),
      json::wire("SlackToken", K::SlackToken), json::wire("DiscordToken", K::DiscordToken),
      json::wire("AgentMention", K::AgentMention), json::wire("AgentName", K::AgentName),
      json::wire("DirectMessage", K::DirectMessage), json::wire("WallOfText", K::WallOfText),
      json::wire("MessageFlood", K::MessageFlood), json::wire("EmojiSpam", K::EmojiSpam),
      json::wire("CapsAbuse", K::CapsAbuse), json::wire("PromptInjection", K::PromptInjection),
      json::wire("MalformedJson", K::MalformedJson), json::wire("ExcessiveLength", K::ExcessiveLength),
      json::wire("PersonName", K::PersonName), json::wire("Organization", K::Organization),
      json::wire("Location", K::Location), json::wire("EmailAddress", K::EmailAddress),
      json::wire("PhoneNumber", K::PhoneNumber), json::wire("IpAddress", K::IpAddress),
      json::wire("UserId", K::UserId), json::wire("MessageId", K::MessageId), json::wire("ChannelId", K::ChannelId),
      json::wire("MiscNamedEntity", K::MiscNamedEntity), json::wire("FreeFormText", K::FreeFormText),
      json::wire("ToolArgs", K::ToolArgs), json::wire("ObservationContent", K::ObservationContent),
      json::wire("ThoughtContent", K::ThoughtContent), json::wire("Custom", K::Custom));
};

template <>
struct quarn::json::Describe<quarn::features::MatchMethod> {
  using M = quarn::features::MatchMethod;
  static constexpr auto def = json::string_enum<M>(
      "MatchMethod", json::wire("regex", M::Regex), json::wire("walker", M::Walker), json::wire("length", M::Length),
      json::wire("count", M::Count), json::wire("frequency", M::Frequency), json::wire("custom", M::Custom),
      json::wire("semantic", M::Semantic), json::wire("ner", M::Ner));
};

template <>
struct quarn::json::Describe<quarn::features::MatchAction> {
  using A = quarn::features::MatchAction;
  static constexpr auto def = json::string_enum<A>(
      "MatchAction", json::wire("annotate_only", A::AnnotateOnly), json::wire("scrub_replace", A::ScrubReplace),
      json::wire("encrypt_and_store", A::EncryptAndStore), json::wire("hash", A::Hash),
      json::wire("pseudonymize", A::Pseudonymize), json::wire("drop", A::Drop), json::wire("reject", A::Reject));
};

template <>
struct quarn::json::Describe<quarn::features::LearningState> {
  using T = quarn::features::LearningState;
  static constexpr auto def = json::record<T>(
      "LearningState", json::field("effectiveness", &T::effectiveness),
      json::field("false_positive_rate", &T::false_positive_rate),
      json::field("true_positive_count", &T::true_positive_count),
      json::field("false_positive_count", &T::false_positive_count),
      json::field("last_triggered", &T::last_triggered, json::kWriteNull | json::kInEveryArray),
      json::field("created_at", &T::created_at), json::field("created_by", &T::created_by),
      json::field("enabled", &T::enabled));
};

template <>
struct quarn::json::Describe<quarn::features::BatchComponent> {
  using T = quarn::features::BatchComponent;
  static constexpr auto def =
      json::record<T>("BatchComponent", json::field("index", &T::index), json::field("json_path", &T::json_path));
};

template <>
struct quarn::json::Describe<quarn::features::InlineText> {
  using T = quarn::features::InlineText;
  static constexpr auto def = json::record<T>("InlineText", json::field("json_path", &T::json_path));
};

template <>
struct quarn::json::Describe<quarn::features::MatchAddress> {
  using T = quarn::features::MatchAddress;
  static constexpr auto def = json::internally_tagged<T>(
      "MatchAddress", "kind", &T::v,
      json::struct_variant<quarn::features::BatchComponent>("batch_component", "BatchComponent"),
      json::struct_variant<quarn::features::InlineText>("inline_text", "InlineText"));
};

template <>
struct quarn::json::Describe<quarn::features::ContentClassMatch> {
  using T = quarn::features::ContentClassMatch;
  static constexpr auto def = json::record<T>(
      "ContentClassMatch", json::field("class", &T::class_), json::field("method", &T::method),
      json::field("sensitivity", &T::sensitivity), json::field("action", &T::action),
      json::field("matcher_id", &T::matcher_id), json::field("address", &T::address),
      json::field("span", &T::span, json::kWriteNull | json::kInEveryArray), json::field("confidence", &T::confidence),
      json::field("learning", &T::learning, json::kWriteNull | json::kInEveryArray),
      json::field("secret_uuid", &T::secret_uuid, json::kWriteNull | json::kInEveryArray));
};

namespace quarn::json {

// A vocabulary word: its name, exactly; or an object whose one member is the name with the value
// null. The vocabulary's own reader with the one-member object form turned on: Sensitivity is
// shared with the secrets records, which read the name alone.
template <class E>
bool read_word(Reader& r, E& out) {
  static constexpr auto kWithObject = Describe<E>::def.with_unit_object();
  return read_string_enum(r, kWithObject, out);
}

template <class E>
struct Codec<quarn::features::Word<E>> {
  static bool read(Reader& r, quarn::features::Word<E>& out) { return read_word(r, out.value); }
  static void write(std::string& out, const quarn::features::Word<E>& w) { Codec<E>::write(out, w.value); }
};

}  // namespace quarn::json

template <>
struct quarn::json::Codec<quarn::features::ContentClass> {
  static bool read(Reader& r, quarn::features::ContentClass& out);
  static void write(std::string& out, const quarn::features::ContentClass& c);
};
