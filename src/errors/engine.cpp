/*
 * Supplies the table that engine errors render from, plus the factory that derives one of its
 * fields from the other. A factory records a kind and its fields; spec() then uses the kind's
 * number to pick a row, and token(), display() and debug() read that row. The rows must therefore
 * stay in the order of EngineErrorKind, and a row's slots must fit the fields its factory passes.
 */
#include "errors/engine.hpp"

namespace quarn::errors {

// For the names `a` and `b` the fields become the list [a, b] and the text `a, b`. Slots "0n1p"
// print the list's length and then the text, giving `2 consumer(s) still registered: [a, b]`; the
// square brackets come from the template.
EngineError EngineError::close_refused(std::vector<S> names) {
  // The message lists the names bare, comma separated; the list itself stays for the diagnostic form.
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  // The names may be moved only now, after the loop has read them; `joined` holds its own copy of
  // the characters.
  return {Kind::CloseRefused, {list(std::move(names)), Value{std::move(joined)}}};
}

std::span<const VariantSpec> EngineError::table() {
  // Static storage is required: an error keeps a bare pointer to the first row and no length, so
  // the rows must outlive the errors. LocalSigner has an empty token, which makes token() return
  // the wrapped error's, and its final `true` lets cause() return that error.
  static constexpr VariantSpec kTable[] = {
      {"UnrecognizedDsn", "engine_unrecognized_dsn",
       "unrecognized dsn scheme: {} (expected `postgresql://…`, `postgres://…`, `sqlite:///…`, or "
       "`sqlite::memory:`)",
       "(dsn)", "0q"},
      {"InvalidSigningKeyId", "engine_invalid_signing_key_id", "{}", "(message)", "0p"},
      {"BackendOpen", "engine_backend_open", "{}", "(message)", "0p"},
      {"ConfigMismatch", "engine_config_mismatch",
       "Engine already constructed in this process with a different config (DSN / signing-key-id). A process hosts "
       "exactly one persist engine — attach to the existing one, or close() it before constructing a "
       "differently-configured engine.",
       "", ""},
      {"SignerBootstrap", "engine_signer_bootstrap", "{}", "(message)", "0p"},
      {"LocalIdentity", "engine_local_identity", "{}", "(message)", "0p"},
      {"LocalSigner", "", "{}", "(error)", "0p", true},
      {"InvalidCacheMode", "engine_invalid_cache_mode", "invalid cache_mode {} (expected proxy|cache|server)",
       "(value)", "0q"},
      {"InvalidByteSize", "engine_invalid_byte_size", "{}: {}", "setting,error", "0p1p"},
      {"DiskPressureNotADict", "engine_disk_pressure_not_a_dict", "disk_pressure must be a dict of overrides", "",
       ""},
      {"DiskPressureEntryType", "engine_disk_pressure_entry_type", "disk_pressure.{} must be a byte string or int",
       "(key)", "0p"},
      {"ThresholdNaN", "engine_threshold_nan", "threshold must be a number, not NaN", "", ""},
      {"NoEngine", "engine_no_engine", "engine cell missing", "", ""},
      {"UnknownSubstrate", "engine_unknown_substrate", "unknown substrate family {} — must be one of {}",
       "substrate,known", "0q1l"},
      {"ConsumerNameEmpty", "engine_consumer_name_empty", "consumer name must be non-empty", "", ""},
      {"ConsumerNameTooLong", "engine_consumer_name_too_long", "consumer name too long ({} bytes, max {})",
       "bytes,max", "0p1p"},
      {"Closed", "engine_closed", "{} on a closed engine", "(operation)", "0p"},
      {"ConsumerRegistryFull", "engine_consumer_registry_full",
       "consumer registry full ({}) — a consumer is likely leaking registrations without deregister_consumer()",
       "(max)", "0p"},
      {"CloseRefused", "engine_close_refused",
       "close() refused — {} consumer(s) still registered: [{}]. Each adapter must deregister_consumer() on "
       "teardown, or pass force=True to close anyway.",
       "names,listed", "0n1p"},
      {"SubscriptionRegistryFull", "engine_subscription_registry_full",
       "subscription registry full ({}) — a consumer is likely leaking subscriptions without unsubscribe()",
       "(max)", "0p"},
  };
  return kTable;
}

}  // namespace quarn::errors
