#include "outfile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <system_error>
#include <thread>

#include "options.h"

namespace {

const size_t MAX_TEMPORARY_BASE = 200;  // keeps ".NAME.XXXXXX" within NAME_MAX
const int MAX_LINKS = 40;               // as the kernel follows at most

// The temporary files being written, for a signal to remove. A file is
// created and registered, and renamed or removed and unregistered, under the
// lock; the thread that handles a signal takes it for good.
struct Temporaries {
  std::mutex mutex;
  std::set<std::string> paths;
};

Temporaries& TheTemporaries() {
  static Temporaries* temporaries = new Temporaries;  // never destroyed: a signal may come late
  return *temporaries;
}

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

bool ResolveOutputPath(const std::string& path, std::string& target) {
  target = path;
  struct stat st, link;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode) && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      char* resolved = realpath(path.c_str(), nullptr);
      if (!resolved) return false;
      target = resolved;
      free(resolved);
    }
    return true;
  }
  if (errno == ELOOP) return false;
  // A link to a file that does not exist yet: the name it gives is created.
  for (int links = 0; links < MAX_LINKS; ++links) {
    if (lstat(target.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return true;
    std::string text(PATH_MAX, '\0');
    const ssize_t length = readlink(target.c_str(), &text[0], text.size());
    if (length <= 0) return true;  // the write reports what is wrong
    text.resize(size_t(length));
    target = text[0] == '/' ? text : FolderOf(target) + "/" + text;
  }
  errno = ELOOP;
  return false;
}

std::string FileIdentity(const std::string& path) {
  std::string target;
  if (!ResolveOutputPath(path, target)) target = path;
  struct stat st;
  if (stat(target.c_str(), &st) == 0)
    return "file " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  std::error_code failed;
  std::filesystem::path absolute = std::filesystem::absolute(target, failed);
  std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, failed);
  return "path " + (failed ? absolute : canonical).lexically_normal().string();
}

bool WriteFileAtomically(const std::string& path, const ContentWriter& write, std::string& error) {
  std::string target;
  if (!ResolveOutputPath(path, target)) return Refuse(error, errno);
  struct stat st;
  const bool exists = stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return Refuse(error, EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {
    FILE* file = fopen(path.c_str(), "w");
    if (!file) return Refuse(error, errno);
    return WriteAndClose(file, write, error);
  }
  // A file the caller may not write stays as it is, as fopen would keep it.
  if (exists && access(target.c_str(), W_OK) != 0) return Refuse(error, errno);
  Temporaries& temporaries = TheTemporaries();
  std::unique_lock<std::mutex> lock(temporaries.mutex);
  std::string temp;
  int fd = CreateTemporary(target, temp);
  if (fd < 0) return Refuse(error, errno);
  try {
    temporaries.paths.insert(temp);
  } catch (...) {
    close(fd);
    unlink(temp.c_str());
    throw;
  }
  lock.unlock();
  if (exists) fchmod(fd, st.st_mode & 07777);  // as the file it replaces; best effort
  FILE* file = fdopen(fd, "w");
  bool ok = file != nullptr;
  if (!file) {
    int code = errno;
    close(fd);
    Refuse(error, code);
  }
  if (ok) ok = WriteAndClose(file, write, error);
  lock.lock();
  if (ok && rename(temp.c_str(), target.c_str()) != 0) ok = Refuse(error, errno);
  if (!ok) unlink(temp.c_str());
  temporaries.paths.erase(temp);
  return ok;
}

namespace {

// Waits for one of `signals`, removes the temporary files being written and
// ends the process by that signal.
void RemoveOnSignal(sigset_t signals) {
  int number = 0;
  while (sigwait(&signals, &number) != 0) {
  }
  Temporaries& temporaries = TheTemporaries();
  temporaries.mutex.lock();  // kept: no temporary file is made or renamed from now on
  for (const std::string& path : temporaries.paths) unlink(path.c_str());
  std::signal(number, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, number);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(number);
  _exit(128 + number);  // not reached: the default action ends the process
}

}  // namespace

void RemoveTemporaryFilesOnSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal the process was started to ignore (a job in the background)
    // stays ignored.
    struct sigaction action;
    if (sigaction(number, nullptr, &action) == 0 && action.sa_handler != SIG_IGN)
      sigaddset(&signals, number);
  }
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    std::thread(RemoveOnSignal, signals).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);  // no thread: the signals act as before
  }
}

bool PrepareOutputFolders(const std::vector<std::string>& paths, std::string& error) {
  std::set<std::string> seen, folders;
  for (const std::string& path : paths) {
    if (!seen.insert(path).second) continue;
    std::string target;
    if (!ResolveOutputPath(path, target)) {
      error = "cannot write " + Quoted(path) + ": " + strerror(errno);
      return false;
    }
    struct stat st;
    if (stat(target.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        error = "cannot write " + Quoted(path) + ": " + strerror(EISDIR);
        return false;
      }
      if (!S_ISREG(st.st_mode)) continue;  // a device or a pipe, written directly
      if (access(target.c_str(), W_OK) != 0) {
        error = "cannot write " + Quoted(path) + ": " + strerror(errno);
        return false;
      }
    }
    // The folders of the path as given are made; a symbolic link's file is
    // written into the folder it names, which must exist.
    std::string folder = FolderOf(path);
    std::string failed;
    int code = 0;
    if (folders.insert(folder).second && !MakeFolders(folder, failed, code)) {
      error = "cannot create the folder " + Quoted(failed) + " for " + Quoted(path) + ": " +
              strerror(code);
      return false;
    }
    folder = FolderOf(target);
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
      error = "cannot write into the folder " + Quoted(folder) + " for " + Quoted(path) + ": " +
              strerror(errno);
      return false;
    }
  }
  return true;
}
