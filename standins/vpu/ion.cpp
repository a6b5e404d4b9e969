// ION over memfd: a client is a descriptor of its own; each buffer is a memfd, each handle a counted
// reference of one client to one buffer. Sharing duplicates the buffer's descriptor, importing a
// shared descriptor finds the buffer again (the client's handle for it gains a reference), and the
// buffer goes when its last handle reference does.

#include "ion.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "system/failure_switch.h"

namespace {

using vorta::standin::injectedFailure;

struct Buffer {
  int fd;
  ~Buffer() { close(fd); }
};

struct HandleRecord {
  std::shared_ptr<Buffer> buffer;
  int references;
};

std::mutex gMutex;
int gNextHandle = 1;
// Never destroyed, as clients may close from exit handlers that run after this library's destructors;
// the table lives in the library's own storage, and closing a client empties its part.
using HandleTable = std::map<std::pair<int, int>, HandleRecord>;
HandleTable& handles() {
  alignas(HandleTable) static unsigned char storage[sizeof(HandleTable)];
  static HandleTable* live = new (storage) HandleTable;
  return *live;
}

ino_t inodeOf(int fd) {
  struct stat s;
  return fstat(fd, &s) == 0 ? s.st_ino : 0;
}

}  // namespace

VORTA_LOOPBACK_EXPORT int vorta_ion_open_client() { return memfd_create("ion-client", MFD_CLOEXEC); }

VORTA_LOOPBACK_EXPORT int vorta_ion_alloc(int client, size_t length, int* handle) {
  const int fd = memfd_create("ion", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::shared_ptr<Buffer> buffer(new Buffer{fd});
  if (ftruncate(fd, static_cast<off_t>(length)) != 0) return -1;
  std::lock_guard lock(gMutex);
  *handle = gNextHandle++;
  handles()[{client, *handle}] = {std::move(buffer), 1};
  return 0;
}

VORTA_LOOPBACK_EXPORT int vorta_ion_check(int client, int handle) {
  std::lock_guard lock(gMutex);
  return handles().count({client, handle}) != 0 ? 0 : -1;
}

VORTA_LOOPBACK_EXPORT int ion_close(int client) {
  {
    std::lock_guard lock(gMutex);
    for (auto it = handles().begin(); it != handles().end();)
      it = it->first.first == client ? handles().erase(it) : ++it;
  }
  return close(client);
}

VORTA_LOOPBACK_EXPORT int ion_share(int client, int handle, int* shareFd) {
  if (const auto injected = injectedFailure("ion_share")) return *injected;
  std::lock_guard lock(gMutex);
  const auto it = handles().find({client, handle});
  if (it == handles().end() || shareFd == nullptr) return -1;
  *shareFd = fcntl(it->second.buffer->fd, F_DUPFD_CLOEXEC, 0);
  return *shareFd < 0 ? -1 : 0;
}

VORTA_LOOPBACK_EXPORT int ion_free(int client, int handle) {
  std::lock_guard lock(gMutex);
  const auto it = handles().find({client, handle});
  if (it == handles().end()) return -1;
  if (--it->second.references == 0) handles().erase(it);
  return 0;
}

VORTA_LOOPBACK_EXPORT int ion_import(int client, int shareFd, int* handle) {
  const ino_t inode = inodeOf(shareFd);
  std::lock_guard lock(gMutex);
  if (inode == 0 || handle == nullptr) return -1;
  std::shared_ptr<Buffer> buffer;
  for (auto& [key, record] : handles()) {
    if (inodeOf(record.buffer->fd) != inode) continue;
    if (key.first == client) {
      ++record.references;
      *handle = key.second;
      return 0;
    }
    buffer = record.buffer;
  }
  if (buffer == nullptr) return -1;
  *handle = gNextHandle++;
  handles()[{client, *handle}] = {std::move(buffer), 1};
  return 0;
}
