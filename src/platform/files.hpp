// What the run needs of the host's file system and process. POSIX hosts
// share one implementation file, Windows has its own. Every function that
// can fail returns false and sets `why` to the host's own text for the
// reason, in static storage, so that a failure can still be told when
// memory has run out.
#pragma once

#include <string_view>

// The host's text line ending.
extern const char line_end[];

// Readies the process for a run whose failures must all be told: a
// broken standard error or a file size limit gives an error, never a
// signal that ends the process, and a closed standard stream is opened
// on the null device, so that no file of the run takes its place.
bool prepare_process(const char *&why);

// Removes the directory entry `path` if there is one, so that the name
// is free at once, also while another program holds the file open. A
// link is removed, never its target; a directory is never removed and is
// a failure. No entry at all is success.
bool remove_entry(const char *path, const char *&why);

// Opens `path` for appending, creating it, writes `text` in one write and
// closes it. The file is closed on every way out. Only a regular file of
// one name is written: the open never follows a link and never waits, and
// anything else found at `path` is a failure. A file that another program
// made there since the removal is appended to.
bool append_text(const char *path, std::string_view text, const char *&why);
