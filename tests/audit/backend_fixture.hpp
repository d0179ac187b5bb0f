// The audit tests' fixture: the shared two-backend fixture under its name here.
#pragma once

#include "../support/backend_fixture.hpp"

namespace quarn::audit {

namespace pgt = store::pg::testing;

using AuditBackendTest = quarn::testing::BackendTest;

}  // namespace quarn::audit
