// Output files of the command-line tool, written complete or not at all.
//
// A file is written into a temporary file beside it (".NAME.XXXXXX" in the
// same folder, created with the permissions a new NAME would get, or those
// of the NAME it replaces) and renamed over NAME only when every write, the
// flush and the close have succeeded; on any failure the temporary file is
// removed, so nothing of the output remains; so it is when the tool is ended
// by a signal (RemoveTemporaryFilesOnSignals). A symbolic link stays a link:
// the file it points to is replaced, or created when it does not exist yet,
// in the folder the link names. Targets that exist and are not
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

// The file that writing `path` replaces or creates: `path`, or the file its
// symbolic link names. A link to a file that does not exist yet names the
// file to create (as a shell's redirection creates it). False with errno set
// when the links do not end (ELOOP) or a link cannot be resolved.
bool ResolveOutputPath(const std::string& path, std::string& target);

// A name of the file `path` writes that its other spellings share: the
// device and inode of the file when it exists, else its absolute path with
// the symbolic links of the folders that exist resolved and ".", ".." and
// repeated slashes removed.
std::string FileIdentity(const std::string& path);

// Makes every output path writable before anything is written: creates the
// missing folders (like mkdir -p) and checks that each folder can take new
// files and that each existing file may be replaced; refuses a path that is a
// folder and symbolic links that do not end. A symbolic link is checked on
// the file it names and that file's folder. Paths that exist and are not
// regular files or folders (devices, pipes) need no folder. On failure
// `error` names the path and the reason.
bool PrepareOutputFolders(const std::vector<std::string>& paths, std::string& error);

// Makes SIGINT, SIGTERM and SIGHUP (those the process does not ignore)
// remove the temporary files being written and then end the process by the
// signal, as it would have ended without them. Blocks the signals in the
// calling thread and leaves them to a thread of its own: call it before any
// other thread starts.
void RemoveTemporaryFilesOnSignals();

#endif
