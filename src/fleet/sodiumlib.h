// libsodium, loaded while a signing fleet runs or ulvoctl makes a key pair:
// the functions the fleet's signatures call, in one table.
#pragma once

#include <sodium.h>

#include "common/result.h"

namespace fleet::sodiumlib {

struct Api {
  decltype(&::sodium_init) sodium_init;
  decltype(&::crypto_sign_keypair) crypto_sign_keypair;
  decltype(&::crypto_sign_detached) crypto_sign_detached;
  decltype(&::crypto_sign_verify_detached) crypto_sign_verify_detached;
  decltype(&::crypto_sign_ed25519_sk_to_pk) crypto_sign_ed25519_sk_to_pk;
  decltype(&::sodium_bin2base64) sodium_bin2base64;
  decltype(&::sodium_base642bin) sodium_base642bin;
  decltype(&::sodium_memzero) sodium_memzero;
};

// Loads the library for one more user (common::Library) and initialises
// it; release when done.
common::Status acquire();
void release();

// The functions, while acquired.
const Api& api();

}  // namespace fleet::sodiumlib
