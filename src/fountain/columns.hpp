// The column lists of the fountain statements, in the order of the row description: one
// text for the SQL of both dialect files (macros only, so including it again after an
// #undef is harmless).

#define MANIFEST_COLUMNS                                                                                      \
  "content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, original_content_length, " \
  "min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, pqc_key_id"

#define AGGREGATION_COLUMNS                                                                                     \
  "aggregate_content_id, source_corpus_kind, aggregation_level, fan_in, member_commitment, aggregation_meta, " \
  "aggregated_at_unix_ms"
