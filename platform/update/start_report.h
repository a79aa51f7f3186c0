#pragma once
// The new program's side of the watch after an update (see start_watch.h):
// it tells the watcher once its window is up.
namespace karvo::update {

// First thing at start-up, before any other thread runs: takes the report
// descriptor that the environment names, only when it is what a restart made
// (the writing end of a pipe, the very pipe that the variable names), and
// keeps it from the programs that the launcher starts. The variable goes
// either way: a value inherited or planted does no harm, and a game or a
// later restart never sees it.
void take_start_report();

// Once the window is up: the update is done. Nothing without a watch.
void report_started();

}  // namespace karvo::update
