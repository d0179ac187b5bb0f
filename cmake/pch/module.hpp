// The module's shared headers: the library set plus the binding frame (Python's limited API).
#pragma once

#include "library.hpp"

#include "ffi/frame.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/pyvalue.hpp"
