#include "outfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <random>
#include <set>

#include "options.h"

namespace {

const size_t MAX_TEMPORARY_BASE = 200;  // keeps ".NAME.XXXXXX" within NAME_MAX

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates a new temporary file ".NAME.XXXXXX" beside `target`, with the
// permissions a new file gets (0666 less the umask); -1 with errno set
// when it cannot.
int CreateTemporary(const std::string& target, std::string& temp) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<int> pick(0, sizeof letters - 2);
  const std::string prefix =
      FolderOf(target) + "/." + BaseOf(target).substr(0, MAX_TEMPORARY_BASE) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = prefix;
    for (int i = 0; i < 6; ++i) temp += letters[pick(random)];
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;  // errno is EEXIST
}

// Runs the writer, then flushes and closes `file`; every failure counts, a
// writer that throws (memory running out) included. A failure without the
// writer's reason is named by the failed call's errno.
bool WriteAndClose(FILE* file, const ContentWriter& write, std::string& error) {
  errno = 0;
  bool ok = false;
  try {
    ok = write(file, error);
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  } catch (const std::exception& e) {
    error = e.what();
  }
  int code = errno;
  if (ok && fflush(file) != 0) {
    ok = false;
    code = errno;
  }
  if (ferror(file)) ok = false;  // a write the writer did not check
  if (fclose(file) != 0 && ok) {
    ok = false;
    code = errno;
  }
  if (!ok && error.empty()) error = code != 0 ? strerror(code) : "write error";
  return ok;
}

bool Refuse(std::string& error, int code) {
  error = strerror(code);
  return false;
}

// Creates `folder` and the folders above it that are missing.
bool MakeFolders(const std::string& folder, std::string& failed, int& code) {
  for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    std::string part = folder.substr(0, end);
    struct stat st;
    if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      failed = part;
      code = errno;
      return false;
    }
    code = stat(part.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (code != 0) {
      failed = part;
      return false;
    }
    if (end == std::string::npos) return true;
  }
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const ContentWriter& write, std::string& error) {
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return Refuse(error, EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {
    FILE* file = fopen(path.c_str(), "w");
    if (!file) return Refuse(error, errno);
    return WriteAndClose(file, write, error);
  }
  // A file the caller may not write stays as it is, as fopen would keep it.
  if (exists && access(path.c_str(), W_OK) != 0) return Refuse(error, errno);
  std::string target = path;
  struct stat link;
  if (exists && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return Refuse(error, errno);
    target = resolved;
    free(resolved);
  }
  std::string temp;
  int fd = CreateTemporary(target, temp);
  if (fd < 0) return Refuse(error, errno);
  if (exists) fchmod(fd, st.st_mode & 07777);  // as the file it replaces; best effort
  FILE* file = fdopen(fd, "w");
  if (!file) {
    int code = errno;
    close(fd);
    unlink(temp.c_str());
    return Refuse(error, code);
  }
  bool ok = WriteAndClose(file, write, error);
  if (ok && rename(temp.c_str(), target.c_str()) != 0) ok = Refuse(error, errno);
  if (!ok) unlink(temp.c_str());
  return ok;
}

bool PrepareOutputFolders(const std::vector<std::string>& paths, std::string& error) {
  std::set<std::string> seen, folders;
  for (const std::string& path : paths) {
    if (!seen.insert(path).second) continue;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        error = "cannot write " + Quoted(path) + ": " + strerror(EISDIR);
        return false;
      }
      if (!S_ISREG(st.st_mode)) continue;  // a device or a pipe, written directly
    }
    std::string folder = FolderOf(path);
    if (!folders.insert(folder).second) continue;
    std::string failed;
    int code = 0;
    if (!MakeFolders(folder, failed, code)) {
      error = "cannot create the folder " + Quoted(failed) + " for " + Quoted(path) + ": " +
              strerror(code);
      return false;
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
      error = "cannot write into the folder " + Quoted(folder) + " for " + Quoted(path) + ": " +
              strerror(errno);
      return false;
    }
  }
  return true;
}
