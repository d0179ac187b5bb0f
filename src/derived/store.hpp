// The derived detection-record store: detection events in quarnvorn_derived_detection_events
// (SQLite) or quarnvorn_derived.detection_events (PostgreSQL). Every operation checks its
// arguments before it touches storage, runs one dialect body chosen by the engine's backend, and
// answers the same result, error kind and text on both.
//
// Errors are DerivedError: invalid argument for refused input, conflict for a detection id that is
// stored with other canonical bytes or was erased, backend for database failures and rows that do
// not decode (an unreadable time, an integer outside 32 bits, a word outside its vocabulary).
#pragma once

#include <string>

#include "derived/detection.hpp"
#include "engine/backend.hpp"
#include "errors/read.hpp"
#include "util/result.hpp"

namespace quarn::derived {

using errors::DerivedError;

// The refusal of a record whose texts hold U+0000, before anything else is done with it.
Result<void, DerivedError> refuse_nul(const DetectionEvent& e);

// Stores a detection event whose hybrid signature the caller has verified. Write-once per
// detection_id: a later put with the same canonical bytes succeeds without writing, one with other
// bytes is a conflict, and so is any put naming an erased row (which stays as it is).
Result<void, DerivedError> put_detection_event(const engine::BackendDispatch& b, const DetectionEvent& event);

// At most kDetectionListLimit stored, not erased events, newest ts first and equal instants by
// detection_id descending, as one JSON array text.
Result<std::string, DerivedError> get_detection_events(const engine::BackendDispatch& b, const EventFilter& filter);

}  // namespace quarn::derived
