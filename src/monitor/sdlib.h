// libsystemd, loaded while a journal is read: the sd-journal functions the
// journal reader calls, in one table (the waiting ones for a reader that
// waits on the journal's changes).
#pragma once

#include <systemd/sd-journal.h>

#include "common/result.h"

namespace monitor::sdlib {

struct Api {
  decltype(&::sd_journal_open) sd_journal_open;
  decltype(&::sd_journal_open_directory) sd_journal_open_directory;
  decltype(&::sd_journal_open_files) sd_journal_open_files;
  decltype(&::sd_journal_close) sd_journal_close;
  decltype(&::sd_journal_add_match) sd_journal_add_match;
  decltype(&::sd_journal_add_disjunction) sd_journal_add_disjunction;
  decltype(&::sd_journal_flush_matches) sd_journal_flush_matches;
  decltype(&::sd_journal_set_data_threshold) sd_journal_set_data_threshold;
  decltype(&::sd_journal_seek_head) sd_journal_seek_head;
  decltype(&::sd_journal_seek_tail) sd_journal_seek_tail;
  decltype(&::sd_journal_seek_cursor) sd_journal_seek_cursor;
  decltype(&::sd_journal_test_cursor) sd_journal_test_cursor;
  decltype(&::sd_journal_get_cursor) sd_journal_get_cursor;
  decltype(&::sd_journal_next) sd_journal_next;
  decltype(&::sd_journal_previous) sd_journal_previous;
  decltype(&::sd_journal_get_data) sd_journal_get_data;
  decltype(&::sd_journal_restart_data) sd_journal_restart_data;
  decltype(&::sd_journal_enumerate_data) sd_journal_enumerate_data;
  decltype(&::sd_journal_get_fd) sd_journal_get_fd;
  decltype(&::sd_journal_get_events) sd_journal_get_events;
  decltype(&::sd_journal_process) sd_journal_process;
  decltype(&::sd_journal_wait) sd_journal_wait;
};

// Loads the library for one more user (common::Library); release when done.
common::Status acquire();
void release();

// The functions, while acquired.
const Api& api();

}  // namespace monitor::sdlib
