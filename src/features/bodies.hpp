// The members of Store<Dialect> (store.hpp), written once over the dialect's FeatureSql (`D`
// below). Included by the dialect files alone, each of which defines the members of its FeatureSql
// and then instantiates the Store.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "features/store.hpp"

namespace quarn::features {

// Every time of a record or document is cut to whole microseconds before it is written and again
// when it is read back: PostgreSQL keeps no finer digits, and a row written elsewhere with
// nanoseconds must answer what either backend would have kept.
inline void truncate_times(pipeline::Features& f) {
  auto& s = f.step_timestamps;
  for (std::optional<json::Timestamp>* t :
       {&s.thought_start, &s.snapshot, &s.dma_results, &s.aspdma, &s.idma, &s.tsaspdma, &s.conscience,
        &s.action_result}) {
    if (*t) **t = (*t)->truncated_to_micros();
  }
}

inline void truncate_times(Classifications& doc) {
  for (auto& component : doc) {
    for (ContentClassMatch& m : component) {
      if (!m.learning) continue;
      m.learning->created_at = m.learning->created_at.truncated_to_micros();
      if (m.learning->last_triggered) m.learning->last_triggered = m.learning->last_triggered->truncated_to_micros();
    }
  }
}

// A dialect's steps, one static member each; defined in its dialect file.
template <class Dialect>
struct FeatureSql {
  using Backend = typename Dialect::Backend;
  // The stored text of the pair's first filled row; none when no row has one.
  static Result<std::optional<std::string>, std::string> read(Backend& b, std::string_view trace_id,
                                                              std::string_view thought_id);
  // The record's decode from that text, with the step name its failures carry.
  static Result<pipeline::Features, std::string> decode(std::string_view text);
  static Result<void, std::string> write(Backend& b, std::string_view trace_id, std::string_view thought_id,
                                         const pipeline::Features& features);
  // The same three for the classifications column.
  static Result<std::optional<std::string>, std::string> read_classifications(Backend& b, std::string_view trace_id,
                                                                              std::string_view thought_id);
  static Result<Classifications, std::string> decode_classifications(std::string_view text);
  static Result<void, std::string> write_classifications(Backend& b, std::string_view trace_id,
                                                         std::string_view thought_id, std::string_view text);
};

template <class Dialect>
Result<std::optional<pipeline::Features>, std::string> Store<Dialect>::read_features(std::string_view trace_id,
                                                                                     std::string_view thought_id) {
  using D = FeatureSql<Dialect>;
  // The text is copied out under the connection (or client); the decode runs after it is given back.
  auto text = D::read(b, trace_id, thought_id);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return std::optional<pipeline::Features>{};
  auto record = D::decode(**text);
  if (!record) return fail(std::move(record.error()));
  truncate_times(*record);
  return std::optional<pipeline::Features>(std::move(*record));
}

template <class Dialect>
Result<void, std::string> Store<Dialect>::write_features(std::string_view trace_id, std::string_view thought_id,
                                                         const pipeline::Features& features) {
  pipeline::Features f = features;
  truncate_times(f);
  return FeatureSql<Dialect>::write(b, trace_id, thought_id, f);
}

template <class Dialect>
Result<Classifications, std::string> Store<Dialect>::read_classifications(std::string_view trace_id,
                                                                          std::string_view thought_id) {
  using D = FeatureSql<Dialect>;
  // Copied out under the connection (or client); decoded after it is given back.
  auto text = D::read_classifications(b, trace_id, thought_id);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return Classifications{};
  auto doc = D::decode_classifications(**text);
  if (!doc) return fail(std::move(doc.error()));
  truncate_times(*doc);
  return std::move(*doc);
}

template <class Dialect>
Result<void, std::string> Store<Dialect>::write_classifications(std::string_view trace_id,
                                                                std::string_view thought_id,
                                                                const Classifications& doc) {
  Classifications d = doc;
  truncate_times(d);
  // One text for both backends: the document as get_classifications answers it.
  const std::string text = classifications_to_json(d);
  return FeatureSql<Dialect>::write_classifications(b, trace_id, thought_id, text);
}

}  // namespace quarn::features
