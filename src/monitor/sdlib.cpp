/*
 * Keeps one table of libsystemd function pointers and one common::Library that ties each symbol
 * name to its slot in that table. Callers go through acquire first, then call through the pointers
 * that api gives, and call release when they are done. Table and library are shared by the whole
 * process, so each user needs its own acquire and release pair.
 */
#include "monitor/sdlib.h"

#include "common/dynlib.h"

namespace monitor::sdlib {

namespace {

using common::slot;

// Static storage zero-fills the table, so each pointer is null until something is loaded into it.
Api table;
// Name and slot are paired by hand: a new function needs a member in Api and a line here, with the
// same name in both.
common::Library library("libsystemd.so.0", "libsystemd0",
                        {{"sd_journal_open", slot(table.sd_journal_open)},
                         {"sd_journal_open_directory", slot(table.sd_journal_open_directory)},
                         {"sd_journal_open_files", slot(table.sd_journal_open_files)},
                         {"sd_journal_close", slot(table.sd_journal_close)},
                         {"sd_journal_add_match", slot(table.sd_journal_add_match)},
                         {"sd_journal_add_disjunction", slot(table.sd_journal_add_disjunction)},
                         {"sd_journal_flush_matches", slot(table.sd_journal_flush_matches)},
                         {"sd_journal_set_data_threshold",
                          slot(table.sd_journal_set_data_threshold)},
                         {"sd_journal_seek_head", slot(table.sd_journal_seek_head)},
                         {"sd_journal_seek_tail", slot(table.sd_journal_seek_tail)},
                         {"sd_journal_seek_cursor", slot(table.sd_journal_seek_cursor)},
                         {"sd_journal_test_cursor", slot(table.sd_journal_test_cursor)},
                         {"sd_journal_get_cursor", slot(table.sd_journal_get_cursor)},
                         {"sd_journal_next", slot(table.sd_journal_next)},
                         {"sd_journal_previous", slot(table.sd_journal_previous)},
                         {"sd_journal_get_data", slot(table.sd_journal_get_data)},
                         {"sd_journal_restart_data", slot(table.sd_journal_restart_data)},
                         {"sd_journal_enumerate_data", slot(table.sd_journal_enumerate_data)},
                         {"sd_journal_get_fd", slot(table.sd_journal_get_fd)},
                         {"sd_journal_get_events", slot(table.sd_journal_get_events)},
                         {"sd_journal_process", slot(table.sd_journal_process)},
                         {"sd_journal_wait", slot(table.sd_journal_wait)}});

}  // namespace

common::Status acquire() { return library.acquire(); }
void release() { library.release(); }
// The reference is to the shared table itself, not to a snapshot, so what it shows follows the
// library's state.
const Api& api() { return table; }

}  // namespace monitor::sdlib
