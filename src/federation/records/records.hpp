// Every federation record type at once.
#pragma once

#include "federation/records/attestation.hpp"
#include "federation/records/common.hpp"
#include "federation/records/family.hpp"
#include "federation/records/key_record.hpp"
#include "federation/records/occurrence.hpp"
#include "federation/records/organization.hpp"
#include "federation/records/peer.hpp"
#include "federation/records/platform_attestation.hpp"
#include "federation/records/revocation.hpp"
#include "federation/records/trust.hpp"
