/*
 * Binds the libmicrohttpd functions the metrics listener calls to one shared table of function
 * pointers, through a common::Library. A caller acquires first, calls through api() and releases
 * when done; the listener does so only after stopping its daemon.
 */
#include "metrics/mhdlib.h"

#include "common/dynlib.h"

namespace metrics::mhdlib {

namespace {

using common::slot;

Api table;
// Defined after table, whose members it takes the slots of. A further function needs its pair here
// as well as its member in Api.
common::Library library("libmicrohttpd.so.12", "libmicrohttpd12",
                        {{"MHD_start_daemon", slot(table.MHD_start_daemon)},
                         {"MHD_stop_daemon", slot(table.MHD_stop_daemon)},
                         {"MHD_create_response_from_buffer",
                          slot(table.MHD_create_response_from_buffer)},
                         {"MHD_add_response_header", slot(table.MHD_add_response_header)},
                         {"MHD_queue_response", slot(table.MHD_queue_response)},
                         {"MHD_destroy_response", slot(table.MHD_destroy_response)},
                         {"MHD_add_connection", slot(table.MHD_add_connection)},
                         {"MHD_run", slot(table.MHD_run)},
                         {"MHD_get_timeout", slot(table.MHD_get_timeout)},
                         {"MHD_get_daemon_info", slot(table.MHD_get_daemon_info)},
                         {"MHD_get_connection_info", slot(table.MHD_get_connection_info)}});

}  // namespace

common::Status acquire() { return library.acquire(); }
void release() { library.release(); }
const Api& api() { return table; }

}  // namespace metrics::mhdlib
