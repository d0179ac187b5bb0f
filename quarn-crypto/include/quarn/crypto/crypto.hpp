// Everything of quarn-crypto in one include.
#pragma once

#include "quarn/crypto/aead.hpp"
#include "quarn/crypto/bytes.hpp"
#include "quarn/crypto/ecdsa_p256.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/error.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/crypto/ml_kem.hpp"
#include "quarn/crypto/random.hpp"
#include "quarn/crypto/x25519.hpp"
