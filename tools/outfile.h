// Output files of the command-line tool, written complete or not at all.
//
// A file is written into a temporary file beside it (".NAME.XXXXXX" in the
// same folder, created with the permissions a new NAME would get, or those
// of the NAME it replaces) and renamed over NAME only when every write, the
// flush and the close have succeeded; on any failure the temporary file is
// removed, so nothing of the output remains. A symbolic link to a file stays
// a link: the file it points to is replaced. Targets that exist and are not
// regular files (/dev/null, a pipe, a terminal) are written directly. There
// is no fsync: a complete file survives a failure of the tool, not a crash of
// the machine.
#ifndef PEAKLET_TOOLS_OUTFILE_H
#define PEAKLET_TOOLS_OUTFILE_H

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// Writes the content of a file into `file`; false with the reason in
// `error` when it could not.
typedef std::function<bool(FILE* file, std::string& error)> ContentWriter;

// Writes `path` through `write`. Returns false with the reason in `error`
// (the writer's, or that of the failed write, flush, close or rename).
bool WriteFileAtomically(const std::string& path, const ContentWriter& write, std::string& error);

// Makes every output path writable before anything is written: creates the
// missing folders (like mkdir -p) and checks that each folder can take new
// files; refuses a path that is a folder. Paths that exist and are not
// regular files or folders (devices, pipes) need no folder. On failure
// `error` names the path and the reason.
bool PrepareOutputFolders(const std::vector<std::string>& paths, std::string& error);

#endif
