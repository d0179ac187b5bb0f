// Static feature extraction: derives a trace's Features from the trace alone, with no database, model
// or network call. Runs after a batch's rows are stored, once per trace, best effort.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "json/value.hpp"
#include "pipeline/extract/features.hpp"
#include "quarn/verify/trace.hpp"

namespace quarn::pipeline {

// The event types whose data is kept whole in component_blobs, with the key it is kept under.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> FULL_BLOB_EVENT_TYPES{{
    {"DMA_RESULTS", "dma_results"},
    {"IDMA_RESULT", "idma_result"},
    {"ASPDMA_RESULT", "aspdma_result"},
    {"TSASPDMA_RESULT", "tsaspdma_result"},
    {"CONSCIENCE_RESULT", "conscience_result"},
    {"ACTION_RESULT", "action_result"},
}};

// trace_value is the trace as its JSON writer produces it (serialize_complete_trace): event types as
// their upper-case wire names, timestamps as received, component data as objects. Only the
// "components" member is read. declared is the trace's deployment profile, if it has one.
//
// Never fails: a member of unexpected shape leaves its feature unset, and a value that is not a
// trace object gives a record holding only the declared axes and the defaults.
Features static_extract_features(const json::Value& trace_value,
                                 const std::optional<verify::DeploymentProfile>& declared);

}  // namespace quarn::pipeline
