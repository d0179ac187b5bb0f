/*
 * Checks creation ceremonies before they are stored and turns them into the JSON the engine
 * methods return. Validation is a pure check that Store::record runs ahead of its statements.
 * Plain rows and lists are written straight from the record description in the header, while a
 * claim's answer goes through a dynamic value that names each member by hand. A member added to
 * the ceremony therefore has to be added here as well as in that description.
 */
#include "creation_ceremonies/ceremony.hpp"

#include <utility>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "store/common/columns.hpp"
#include "store/common/key_text.hpp"

namespace quarn::creation_ceremonies {
namespace {

using errors::TableStoreError;
namespace domain = errors::domain;

TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(domain::kCreationCeremonies, std::move(message));
}

json::Value time_value(json::Timestamp t) { return json::Value(json::format_rfc3339(t)); }

}  // namespace

// This and parse_ceremony_status read the same word table, the CeremonyStatus description in the
// header, so a word written to a row parses back to the same status.
std::string_view as_sql_str(CeremonyStatus s) { return json::wire_name(s); }

std::optional<CeremonyStatus> parse_ceremony_status(std::string_view text) {
  return json::from_wire_name<CeremonyStatus>(text);
}

// Runs three passes in order: empty required texts, U+0000 in any text, then key length. An
// earlier pass hides faults a later one would find.
Result<void, TableStoreError> validate_ceremony(const CreationCeremony& c) {
  // Pairs each message with a pointer to its text, so the table order decides which message wins.
  // The pointers refer into c and copy nothing.
  const std::pair<std::string_view, const std::string*> required[] = {
      {"ceremony_id required", &c.ceremony_id},
      {"creator_agent_id required", &c.creator_agent_id},
      {"creator_human_id required", &c.creator_human_id},
      {"wise_authority_id required", &c.wise_authority_id},
      {"new_agent_id required", &c.new_agent_id},
      {"new_agent_name required", &c.new_agent_name},
      {"new_agent_purpose required", &c.new_agent_purpose},
      {"creation_justification required", &c.creation_justification},
      {"ethical_considerations required", &c.ethical_considerations},
  };
  // With both ceremony_id and new_agent_name empty, the answer is "ceremony_id required".
  for (const auto& [message, text] : required) {
    if (text->empty()) return fail(invalid(std::string(message)));
  }
  // PostgreSQL text cannot hold U+0000 and a bound text would be cut there; both backends refuse
  // it alike, before any storage work.
  auto opt_nul = [](const std::optional<std::string>& s) { return s && text_contains_nul(*s); };
  // The three optional texts are not in the table above, so they are tested apart; an absent one
  // passes.
  bool nul = opt_nul(c.new_agent_description) || opt_nul(c.expected_capabilities) || opt_nul(c.template_profile_hash);
  for (const auto& [message, text] : required) nul = nul || text_contains_nul(*text);
  if (nul) return fail(invalid("creation ceremony contains U+0000"));
  // On failure the optional holds the finished message, which is passed on as it is.
  if (auto too_long = store::key_text_too_long({{"ceremony_id", c.ceremony_id},
                                                {"creator_agent_id", c.creator_agent_id},
                                                {"wise_authority_id", c.wise_authority_id},
                                                {"new_agent_id", c.new_agent_id}})) {
    return fail(invalid(*too_long));
  }
  return {};
}

std::string creation_ceremony_to_json(const CreationCeremony& c) {
  std::string out;
  out.reserve(256);
  json::encode_into(out, c);
  return out;
}

std::string creation_ceremonies_to_json(const std::vector<CreationCeremony>& list) {
  std::string out;
  // A capacity estimate only, so the text may still grow past it: three ceremonies reserve 16 +
  // 256 * 3 = 784 bytes.
  out.reserve(16 + 256 * list.size());
  json::encode_into(out, list);
  return out;
}

// Absent optional texts are left out of the object and not written as null. The order of the calls
// has no effect on the output, since the object sorts its members by name.
json::Value creation_ceremony_to_value(const CreationCeremony& c) {
  json::Object o;
  auto put = [&](const char* k, const std::string& v) { o.insert_or_assign(k, json::Value(v)); };
  // Tests presence, not content, so a present but empty text is still written.
  auto put_opt = [&](const char* k, const std::optional<std::string>& v) {
    if (v) put(k, *v);
  };
  put("ceremony_id", c.ceremony_id);
  o.insert_or_assign("timestamp", time_value(c.timestamp));
  put("creator_agent_id", c.creator_agent_id);
  put("creator_human_id", c.creator_human_id);
  put("wise_authority_id", c.wise_authority_id);
  put("new_agent_id", c.new_agent_id);
  put("new_agent_name", c.new_agent_name);
  put("new_agent_purpose", c.new_agent_purpose);
  put_opt("new_agent_description", c.new_agent_description);
  put("creation_justification", c.creation_justification);
  put_opt("expected_capabilities", c.expected_capabilities);
  put("ethical_considerations", c.ethical_considerations);
  put_opt("template_profile_hash", c.template_profile_hash);
  o.insert_or_assign("ceremony_status", json::Value(std::string(as_sql_str(c.ceremony_status))));
  return json::Value(std::move(o));
}

// Serves both outcomes: the ceremony inside the claim is already the stored row, so nothing is
// read again here.
std::string ceremony_claim_result_json(const CeremonyClaim& claim) {
  return claim_result_json(claim.outcome, "ceremony", creation_ceremony_to_value(claim.ceremony));
}

}  // namespace quarn::creation_ceremonies
