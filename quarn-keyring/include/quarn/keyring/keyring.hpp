// Everything of quarn-keyring in one include.
#pragma once

#include "quarn/keyring/algorithms.hpp"
#include "quarn/keyring/attestation.hpp"
#include "quarn/keyring/blob_storage.hpp"
#include "quarn/keyring/error.hpp"
#include "quarn/keyring/hybrid.hpp"
#include "quarn/keyring/key_dir.hpp"
#include "quarn/keyring/ml_dsa_signer.hpp"
#include "quarn/keyring/signer.hpp"
#include "quarn/keyring/software_signer.hpp"
