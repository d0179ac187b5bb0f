/*
 * Keeps two in-memory tables, consumers by name with the substrate families they claim, and
 * callbacks by numeric id with the one family each follows, and renders both as JSON. Every
 * registry method holds its own registry's mutex while it touches the table, and the two
 * registries share no lock. The engine's closed flag belongs to the caller: close sets it and
 * register_consumer tests it, both under the consumer mutex. Callbacks are only stored and handed
 * out here, so running them is left to whoever takes a snapshot.
 */
#include "engine/registries.hpp"

#include <algorithm>

#include "json/writer.hpp"
#include "util/civil_time.hpp"

namespace quarn::engine {
namespace {

using errors::EngineError;

// RFC 3339 in UTC with "+00:00" and the fewest of 0/3/6/9 fraction digits.
void append_registered_at(std::string& out, std::chrono::sys_time<std::chrono::microseconds> t) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the remainder non-negative for times before 1970: -0.25
  // s splits into -1 s and 750 ms. The unsigned cast below relies on that.
  const auto secs = floor<seconds>(t);
  out.push_back('"');
  civil::append_date_time(out, secs.time_since_epoch().count(), 'T');
  civil::append_fraction(out, static_cast<std::uint32_t>(duration_cast<nanoseconds>(t - secs).count()));
  out += "+00:00\"";
}

}  // namespace

bool is_known_substrate(std::string_view s) {
  // A linear scan, because the list is kept in message order and is not sorted. The match is
  // exact.
  return std::find(kKnownSubstrates.begin(), kKnownSubstrates.end(), s) != kKnownSubstrates.end();
}

EngineError unknown_substrate(std::string_view s) {
  return EngineError::unknown_substrate(std::string(s), {kKnownSubstrates.begin(), kKnownSubstrates.end()});
}

// ---------------------------------------------------------------------------------------------

Result<void, EngineError> ConsumerRegistry::register_consumer(
    std::string_view name, const std::optional<std::vector<std::string>>& substrates, const std::atomic<bool>& closed) {
  if (name.empty()) return fail(EngineError::consumer_name_empty());
  if (name.size() > kMaxNameBytes) return fail(EngineError::consumer_name_too_long(name.size(), kMaxNameBytes));
  std::vector<std::string> families;
  // An absent list and an empty one both leave no families: the consumer is registered, but
  // owner() never names it.
  if (substrates) {
    for (const auto& s : *substrates) {
      if (!is_known_substrate(s)) return fail(unknown_substrate(s));
    }
    families = *substrates;
    // unique drops only adjacent repeats, so the sort must come first, and owner() needs the order
    // for its binary search. For example quarnvorn, quarngraph, quarnvorn is stored as quarngraph,
    // quarnvorn.
    std::sort(families.begin(), families.end());
    families.erase(std::unique(families.begin(), families.end()), families.end());
  }
  const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  std::lock_guard<std::mutex> lock(mu_);
  if (closed.load(std::memory_order_acquire)) return fail(EngineError::closed("register_consumer"));
  auto it = entries_.find(name);
  if (it != entries_.end()) {
    // A refresh replaces the old families and time instead of merging them. It comes before the
    // capacity check, so a full registry still accepts it.
    it->second = Entry{std::move(families), now};
    return {};
  }
  if (entries_.size() >= kMaxEntries) return fail(EngineError::consumer_registry_full(kMaxEntries));
  entries_.emplace(std::string(name), Entry{std::move(families), now});
  return {};
}

bool ConsumerRegistry::deregister(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::string ConsumerRegistry::list_json() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out = "{";
  bool first = true;
  for (const auto& [name, entry] : entries_) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, name);
    out += ":{\"registered_at\":";
    append_registered_at(out, entry.registered_at);
    out += ",\"substrates\":[";
    for (size_t i = 0; i < entry.substrates.size(); ++i) {
      if (i) out.push_back(',');
      json::write_string(out, entry.substrates[i]);
    }
    out += "]}";
  }
  out.push_back('}');
  return out;
}

std::optional<std::string> ConsumerRegistry::owner(std::string_view substrate) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Entries are in byte order, so the first claimant is the smallest name.
  for (const auto& [name, entry] : entries_) {
    // Registration lets several consumers claim one family, so more than one entry could match.
    if (std::binary_search(entry.substrates.begin(), entry.substrates.end(), substrate)) return name;
  }
  return std::nullopt;
}

std::size_t ConsumerRegistry::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

Result<void, EngineError> ConsumerRegistry::close(bool force, std::atomic<bool>& closed) const {
  std::lock_guard<std::mutex> lock(mu_);
  // A refusal leaves the flag untouched and reports the blocking names in ascending order.
  if (!force && !entries_.empty()) {
    std::vector<std::string> names;
    names.reserve(entries_.size());
    for (const auto& [name, entry] : entries_) names.push_back(name);
    return fail(EngineError::close_refused(std::move(names)));
  }
  // The entries stay in place after a close, so listing, lookup and deregistration still work.
  closed.store(true, std::memory_order_release);
  return {};
}

// ---------------------------------------------------------------------------------------------

Result<std::uint64_t, EngineError> SubscriptionRegistry::subscribe(std::string_view substrate, CallbackRef callback) {
  std::lock_guard<std::mutex> lock(mu_);
  if (live_.size() >= kMaxLive) return fail(EngineError::subscription_registry_full(kMaxLive));
  // Ids start at 0, which is therefore a valid id, and are not reused after an unsubscribe. A
  // refused call uses none up.
  const std::uint64_t id = next_id_++;
  live_.emplace(id, Entry{std::string(substrate), std::move(callback)});
  return id;
}

CallbackRef SubscriptionRegistry::unsubscribe(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return nullptr;
  // Moved out before the erase so that the deleter, which takes the interpreter lock, cannot run
  // under this mutex. It could otherwise deadlock with a thread that holds the interpreter lock
  // and waits here.
  CallbackRef removed = std::move(it->second.callback);
  live_.erase(it);
  return removed;
}

std::vector<SubscriptionRegistry::Subscriber> SubscriptionRegistry::snapshot(std::string_view substrate) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Subscriber> out;
  // Ids only grow, so map order is subscription order. Each copied reference keeps its callback
  // alive, even if it is unsubscribed before the caller gets to it.
  for (const auto& [id, entry] : live_)
    if (entry.substrate == substrate) out.push_back(Subscriber{id, entry.callback});
  return out;
}

std::string SubscriptionRegistry::list_json() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The pointers refer to strings inside the map and stay valid because the mutex is held until
  // the text is built.
  std::vector<std::pair<std::string, const std::string*>> members;
  members.reserve(live_.size());
  for (const auto& [id, entry] : live_) members.emplace_back(std::to_string(id), &entry.substrate);
  // Text order differs from the map's numeric order: id 10 comes before id 2.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out.push_back(',');
    json::write_string(out, members[i].first);
    out.push_back(':');
    json::write_string(out, *members[i].second);
  }
  out.push_back('}');
  return out;
}

std::size_t SubscriptionRegistry::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return live_.size();
}

}  // namespace quarn::engine
