// The media-sharing configuration: per legal basis of a takedown notice, whether admission evicts
// at once or only age-gates, and how long a counter-notice may be filed. It lives only in the
// engine's memory, in one slot per engine shared by every handle (EngineShared::media_config); it
// is never stored. Without one, a built-in default classification applies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/node.hpp"
#include "json/record.hpp"
#include "quarnnode/vocabulary.hpp"
#include "util/result.hpp"

namespace quarn::engine {
class Engine;
}

namespace quarn::quarnnode {

// A set of legal bases, one bit per basis.
class LegalBasisSet {
 public:
  void insert(LegalBasis b) { bits_ |= bit(b); }
  bool contains(LegalBasis b) const { return (bits_ & bit(b)) != 0; }
  // The members' names in ascending byte order.
  std::vector<std::string_view> sorted_names() const;
  bool operator==(const LegalBasisSet&) const = default;

 private:
  static std::uint16_t bit(LegalBasis b) { return static_cast<std::uint16_t>(1u << static_cast<unsigned>(b)); }
  std::uint16_t bits_ = 0;
};

// The installed configuration; immutable once built.
struct MultimediaConfig {
  LegalBasisSet immediate_legal_bases;
  LegalBasisSet age_gate_legal_bases;
  std::uint32_t counter_notice_window_days = 0;
};

// The JSON form exchanged with Python: the names are checked after reading (parse_legal_bases).
struct MultimediaConfigWire {
  std::uint32_t counter_notice_window_days = 0;
  std::vector<std::string> immediate_legal_bases;
  std::vector<std::string> age_gate_legal_bases;
};

// The names of one wire list as a set; the first unknown name is invalid_argument
// "MultimediaConfigWire: unknown LegalBasis variant \"<name>\" in <member>".
Result<LegalBasisSet, errors::NodeStoreError> parse_legal_bases(const std::vector<std::string>& names,
                                                                std::string_view member);

// The configuration of a wire record: the immediate list is converted first.
Result<MultimediaConfig, errors::NodeStoreError> multimedia_config_from_wire(const MultimediaConfigWire& wire);

// Compact JSON in the wire form, each list sorted and de-duplicated, the age-gate list always present.
std::string multimedia_config_json(const MultimediaConfig& config);

// What admission does for a basis under a snapshot (none: the defaults).
struct TakedownClassification {
  bool immediate = false;
  bool age_gated = false;
  std::optional<std::int64_t> counter_notice_seconds;  // none: the basis admits no counter-notice
};
TakedownClassification classify_takedown_basis(const MultimediaConfig* snapshot, LegalBasis basis);

// ---- the engine's slot ------------------------------------------------------------------------
// The slot's lock is held only to copy or swap the reference: building, reading and writing the
// record happen outside it, and a reader keeps the record it copied however the slot changes.

// A counted reference to the installed configuration, or null.
std::shared_ptr<const MultimediaConfig> multimedia_config_snapshot(const engine::Engine& engine);
// Installs `config` (null clears the slot), replacing whatever was installed.
void install_multimedia_config(const engine::Engine& engine, std::shared_ptr<const MultimediaConfig> config);

}  // namespace quarn::quarnnode

template <>
struct quarn::json::Describe<quarn::quarnnode::MultimediaConfigWire> {
  using T = quarn::quarnnode::MultimediaConfigWire;
  static constexpr auto def = json::record<T>(
      "MultimediaConfigWire", json::field("counter_notice_window_days", &T::counter_notice_window_days),
      json::field("immediate_legal_bases", &T::immediate_legal_bases),
      json::field("age_gate_legal_bases", &T::age_gate_legal_bases, json::kDefault));
};
