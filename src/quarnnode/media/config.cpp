/*
 * Parses lists of legal-basis names into sets, decides how a takedown on a given basis is handled,
 * and keeps the engine's current media configuration. A wire record goes through
 * `multimedia_config_from_wire` and is then published by `install_multimedia_config`;
 * `multimedia_config_snapshot` hands out the installed record. `classify_takedown_basis` works
 * from such a snapshot, or from built-in defaults when it is null. The shared pointer is guarded
 * by `media_config_mutex`, and a reader's snapshot stays alive after a newer one replaces it.
 */
#include "quarnnode/media/config.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "engine/engine.hpp"
#include "json/writer.hpp"
#include "util/fmt.hpp"

namespace quarn::quarnnode {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// A name as a quoted literal: quote and backslash escaped, control characters as escapes.
std::string quoted_literal(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : s) {
    // Where `char` is signed, bytes from 0x80 up are negative and would pass the `< 0x20` test
    // below, so UTF-8 text would be escaped byte by byte.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += "\\u{";
          if (u >= 0x10) out += kHex[u >> 4];
          out += kHex[u & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

void write_names(std::string& out, const LegalBasisSet& set) {
  out += '[';
  bool first = true;
  for (const std::string_view name : set.sorted_names()) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, name);
  }
  out += ']';
}

// The bases that admit a counter-notice, with their window when no configuration is installed.
std::optional<std::int64_t> default_counter_notice_days(LegalBasis b) {
  // Also decides whether a basis has a counter-notice window at all, even when an installed
  // configuration supplies the length.
  switch (b) {
    case LegalBasis::Dmca512: return 10;
    case LegalBasis::DsaArticle16: return 14;
    case LegalBasis::CommunityStandards: return 30;
    case LegalBasis::OsaIllegalContent: return 14;
    default: return std::nullopt;
  }
}

bool immediate_by_default(LegalBasis b) {
  switch (b) {
    case LegalBasis::TvecTerrorist:
    case LegalBasis::NcmecCsam:
    case LegalBasis::GifctCip:
    case LegalBasis::PerceptualHashCsam:
    case LegalBasis::CourtOrder: return true;
    default: return false;
  }
}

}  // namespace

std::vector<std::string_view> LegalBasisSet::sorted_names() const {
  std::vector<std::string_view> names;
  // The loop counts on the enumerators running from zero with CourtOrder last; a basis added after
  // it would be left out of the names.
  for (unsigned i = 0; i <= static_cast<unsigned>(LegalBasis::CourtOrder); ++i) {
    const auto b = static_cast<LegalBasis>(i);
    if (contains(b)) names.push_back(json::wire_name(b));
  }
  // Sorting by name makes the JSON independent of both enumerator order and the order in which
  // names were given.
  std::sort(names.begin(), names.end());
  return names;
}

// The first unknown name ends the parse, and the message quotes it with the list it came from. An
// empty list gives an empty set.
Result<LegalBasisSet, errors::NodeStoreError> parse_legal_bases(const std::vector<std::string>& names,
                                                                std::string_view member) {
  LegalBasisSet set;
  for (const std::string& name : names) {
    const auto b = json::from_wire_name<LegalBasis>(name);
    if (!b) {
      return fail(errors::NodeStoreError::invalid_argument(
          fmt::concat("MultimediaConfigWire: unknown LegalBasis variant ", quoted_literal(name), " in ", member)));
    }
    set.insert(*b);
  }
  return set;
}

// A basis may stand in both lists; that is accepted here and settled in `classify_takedown_basis`.
Result<MultimediaConfig, errors::NodeStoreError> multimedia_config_from_wire(const MultimediaConfigWire& wire) {
  auto immediate = parse_legal_bases(wire.immediate_legal_bases, "immediate_legal_bases");
  if (!immediate) return fail(std::move(immediate.error()));
  auto age_gate = parse_legal_bases(wire.age_gate_legal_bases, "age_gate_legal_bases");
  if (!age_gate) return fail(std::move(age_gate.error()));
  return MultimediaConfig{*immediate, *age_gate, wire.counter_notice_window_days};
}

std::string multimedia_config_json(const MultimediaConfig& config) {
  std::string out = fmt::concat("{\"counter_notice_window_days\":", config.counter_notice_window_days,
                                ",\"immediate_legal_bases\":");
  write_names(out, config.immediate_legal_bases);
  out += ",\"age_gate_legal_bases\":";
  write_names(out, config.age_gate_legal_bases);
  out += '}';
  return out;
}

TakedownClassification classify_takedown_basis(const MultimediaConfig* snapshot, LegalBasis basis) {
  TakedownClassification c;
  const std::optional<std::int64_t> default_days = default_counter_notice_days(basis);
  if (snapshot) {
    // An installed configuration replaces the defaults whole; age-gating wins over eviction.
    c.age_gated = snapshot->age_gate_legal_bases.contains(basis);
    c.immediate = !c.age_gated && snapshot->immediate_legal_bases.contains(basis);
    // The one configured window applies to each basis that has a default: 7 days gives 604800
    // seconds, even for Dmca512, whose own default is 10. Bases without a default stay unset.
    // Widening first keeps the product in 64 bits.
    if (default_days) c.counter_notice_seconds = std::int64_t{snapshot->counter_notice_window_days} * kSecondsPerDay;
  } else {
    c.age_gated = basis == LegalBasis::AvmsdAgeInappropriate;
    c.immediate = immediate_by_default(basis);
    if (default_days) c.counter_notice_seconds = *default_days * kSecondsPerDay;
  }
  return c;
}

std::shared_ptr<const MultimediaConfig> multimedia_config_snapshot(const engine::Engine& engine) {
  engine::EngineShared& shared = *engine.shared();
  std::shared_lock lock(shared.media_config_mutex);
  // Copies the pointer while the shared lock is still held; the result is null if nothing is
  // installed.
  return shared.media_config;
}

void install_multimedia_config(const engine::Engine& engine, std::shared_ptr<const MultimediaConfig> config) {
  engine::EngineShared& shared = *engine.shared();
  {
    std::unique_lock lock(shared.media_config_mutex);
    // After the swap `config` holds the previous record. Installing null brings the defaults back.
    shared.media_config.swap(config);
  }
  // The replaced record, if this was its last reference, is freed here, outside the lock.
}

}  // namespace quarn::quarnnode
