// libmicrohttpd, loaded while the metrics listener runs: the functions the
// listener calls, in one table.
#pragma once

#include <microhttpd.h>

#include "common/result.h"

namespace metrics::mhdlib {

struct Api {
  decltype(&::MHD_start_daemon) MHD_start_daemon;
  decltype(&::MHD_stop_daemon) MHD_stop_daemon;
  decltype(&::MHD_create_response_from_buffer) MHD_create_response_from_buffer;
  decltype(&::MHD_add_response_header) MHD_add_response_header;
  decltype(&::MHD_queue_response) MHD_queue_response;
  decltype(&::MHD_destroy_response) MHD_destroy_response;
  decltype(&::MHD_add_connection) MHD_add_connection;
  decltype(&::MHD_run) MHD_run;
  decltype(&::MHD_get_timeout) MHD_get_timeout;
  decltype(&::MHD_get_daemon_info) MHD_get_daemon_info;
  decltype(&::MHD_get_connection_info) MHD_get_connection_info;
};

// Loads the library for one more user (common::Library); release when done.
common::Status acquire();
void release();

// The functions, while acquired.
const Api& api();

}  // namespace metrics::mhdlib
