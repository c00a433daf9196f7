/*
 * Binds libnftables at run time: one shared library object fills one table of function pointers,
 * which callers reach through api() between acquire() and release().
 */
#include "firewall/nftlib.h"

#include "common/dynlib.h"

namespace firewall::nftlib {

namespace {

using common::slot;

Api table;
// A function added to Api needs its pair here too, or its pointer stays null, since static storage
// starts zeroed.
common::Library library("libnftables.so.1", "libnftables1",
                        {{"nft_ctx_new", slot(table.nft_ctx_new)},
                         {"nft_ctx_free", slot(table.nft_ctx_free)},
                         {"nft_ctx_buffer_output", slot(table.nft_ctx_buffer_output)},
                         {"nft_ctx_buffer_error", slot(table.nft_ctx_buffer_error)},
                         {"nft_ctx_output_set_flags", slot(table.nft_ctx_output_set_flags)},
                         {"nft_run_cmd_from_buffer", slot(table.nft_run_cmd_from_buffer)},
                         {"nft_ctx_get_output_buffer", slot(table.nft_ctx_get_output_buffer)},
                         {"nft_ctx_get_error_buffer", slot(table.nft_ctx_get_error_buffer)}});

}  // namespace

common::Status acquire() { return library.acquire(); }
// Callers free their nft_ctx first, because nft_ctx_free is itself reached through the table.
void release() { library.release(); }
const Api& api() { return table; }

}  // namespace firewall::nftlib
