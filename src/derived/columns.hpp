// The column lists of the derived statements, in the order of the row description: one
// text for the SQL of both dialect files (macros only, so including it again after an
// #undef is harmless).

#define DETECTION_COLUMNS                                                                                          \
  "detection_id, trace_id, body_sha256, detector, severity, cohort_cell, conformity_variant, conformity_payload, " \
  "vorn_core_version, rizuror_calibration_version, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts"

#define EDGE_COLUMNS                                                                                  \
  "detection_id, tenant_id, detector_kind, subject_key_id, observed_at, evidence, severity, signature, " \
  "signing_key_id, signature_verified, dizoziz_row_hash"

#define BUNDLE_COLUMNS                                                                                     \
  "rizuror_calibration_version, projection_version, calibrated_at, calibration_corpus_sha256, "              \
  "calibration_corpus_n, sample_size_gate, manifold_threshold_global, projection_metadata, cohort_centroids, " \
  "is_current, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, inserted_at"
