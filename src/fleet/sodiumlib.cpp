/*
 * Binds libsodium at run time and hands its functions out through one shared table, whose pointers
 * are of use only between a successful acquire and its matching release.
 */
#include "fleet/sodiumlib.h"

#include "common/dynlib.h"

namespace fleet::sodiumlib {

namespace {

using common::slot;

Api table;
// A function added to Api needs its entry here too, or its pointer stays null.
common::Library library("libsodium.so.23", "libsodium23",
                        {{"sodium_init", slot(table.sodium_init)},
                         {"crypto_sign_keypair", slot(table.crypto_sign_keypair)},
                         {"crypto_sign_detached", slot(table.crypto_sign_detached)},
                         {"crypto_sign_verify_detached", slot(table.crypto_sign_verify_detached)},
                         {"crypto_sign_ed25519_sk_to_pk", slot(table.crypto_sign_ed25519_sk_to_pk)},
                         {"sodium_bin2base64", slot(table.sodium_bin2base64)},
                         {"sodium_base642bin", slot(table.sodium_base642bin)},
                         {"sodium_memzero", slot(table.sodium_memzero)}});

}  // namespace

common::Status acquire() {
  if (common::Status loaded = library.acquire(); !loaded.ok()) return loaded;
  // Safe to call again; -1 only when the library cannot work at all.
  if (table.sodium_init() < 0) {
    // Gives back the use taken above, so a caller that gets an error must not call release.
    library.release();
    return common::fail("libsodium cannot be initialised");
  }
  return {};
}
void release() { library.release(); }
const Api& api() { return table; }

}  // namespace fleet::sodiumlib
