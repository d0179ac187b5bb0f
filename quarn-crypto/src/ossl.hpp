// Owning handles for OpenSSL objects, private to quarn-crypto.
#pragma once

#include <openssl/bn.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace quarn::crypto::ossl {

// The free function is a template argument, so the deleter stores nothing and the handle needs no
// function pointer at run time. Choosing the alias chooses the cleanup: SecretBnPtr clears the
// number before freeing it, while BnPtr just frees it.
template <auto Fn>
struct Deleter {
  // Being a template, the call operator fits every handle type below.
  template <class T>
  void operator()(T* p) const noexcept {
    if (p != nullptr) Fn(p);
  }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<&EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<&EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<&EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<&EVP_CIPHER_CTX_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<&BN_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<&BN_free>>;
using SecretBnPtr = std::unique_ptr<BIGNUM, Deleter<&BN_clear_free>>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, Deleter<&EC_GROUP_free>>;
using EcPointPtr = std::unique_ptr<EC_POINT, Deleter<&EC_POINT_clear_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<&BIO_free_all>>;

// The last OpenSSL error queued on this thread, as text (the queue is cleared).
inline std::string last_error() {
  // ERR_get_error removes the oldest entry, so the loop runs until the queue is empty and keeps
  // the newest: with A, B, C queued, code ends as C.
  unsigned long code = ERR_get_error();
  unsigned long next;
  while ((next = ERR_get_error()) != 0) code = next;
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace quarn::crypto::ossl
