// libnftables, loaded while nftables mode (or the clean-up of its table)
// uses it: the functions the nftables backend calls, in one table.
#pragma once

#include <nftables/libnftables.h>

#include "common/result.h"

namespace firewall::nftlib {

struct Api {
  decltype(&::nft_ctx_new) nft_ctx_new;
  decltype(&::nft_ctx_free) nft_ctx_free;
  decltype(&::nft_ctx_buffer_output) nft_ctx_buffer_output;
  decltype(&::nft_ctx_buffer_error) nft_ctx_buffer_error;
  decltype(&::nft_ctx_output_set_flags) nft_ctx_output_set_flags;
  decltype(&::nft_run_cmd_from_buffer) nft_run_cmd_from_buffer;
  decltype(&::nft_ctx_get_output_buffer) nft_ctx_get_output_buffer;
  decltype(&::nft_ctx_get_error_buffer) nft_ctx_get_error_buffer;
};

// Loads the library for one more user (common::Library); release when done.
common::Status acquire();
void release();

// The functions, while acquired.
const Api& api();

}  // namespace firewall::nftlib
