// Engine methods of the lifecycle: close, is_closed, engine_handle.
#include "engine/lifecycle.hpp"
#include "ffi/engine_object.hpp"

namespace quarn::ffi {

std::span<const MethodDef> lifecycle_methods() {
  static const MethodDef k[] = {
      engine_method<kUnguardedCall>(
          "close",
          "close($self, force=False)\n--\n\n"
          "Close the engine: later guarded calls on any handle raise EngineClosed.",
          params(bool_arg("force", false)),
          [](engine::Engine& e, bool /*force*/) {
            GilRelease released;  // the singleton mutex is never awaited with the interpreter lock held
            engine::close_engine(e);
          }),
      engine_method<kUsable>("engine_handle",
                             "engine_handle($self)\n--\n\nA new Engine object sharing this engine.", params(),
                             [](engine::Engine& e) { return new_engine_object(e); }),
  };
  return k;
}

std::span<const GetterDef> lifecycle_getters() {
  static const GetterDef k[] = {
      engine_getter<kUnguardedCall>("is_closed", "True once close() or reset_engine() retired this engine.",
                                    [](engine::Engine& e) { return e.closed(); }),
  };
  return k;
}

}  // namespace quarn::ffi
