// The in-memory journal: a VfsFile over a singly linked list of 1024-byte chunks. It only
// appends; reads never pass the end; truncation is only to 0 bytes. Used for MEMORY journal
// mode, in-memory databases and their sub-journals.
#include <cstring>
#include <type_traits>

#include "os/mem.h"
#include "os/vfs.h"
#include "pager/pager.h"
#include "pager/pager_int.h"

namespace {

constexpr int kChunkSize = 1024;

struct FileChunk {
  FileChunk* next;
  std::uint8_t data[kChunkSize];
};

struct FilePoint {
  std::int64_t offset;
  FileChunk* chunk;    // end point: the last chunk; read point: the chunk that starts at base
  std::int64_t base;   // offset of chunk's first byte (read point only)
};

struct MemJournal {
  VfsFile base;  // first member
  FileChunk* first;
  FilePoint end;
  FilePoint read;
};
static_assert(std::is_standard_layout_v<MemJournal> && std::is_trivial_v<MemJournal>);

}  // namespace

static MemJournal* asMem(VfsFile* f) { return reinterpret_cast<MemJournal*>(f); }

static int memjrnlRead(VfsFile* f, void* buf, int amount, std::int64_t offset) {
  MemJournal* p = asMem(f);
  auto* out = static_cast<std::uint8_t*>(buf);
  int avail = amount;
  if (offset + amount > p->end.offset) {
    // The pager reads within the size it asked for; past the end answer like a file.
    std::memset(out, 0, static_cast<size_t>(amount));
    avail = offset >= p->end.offset ? 0 : static_cast<int>(p->end.offset - offset);
  }
  FileChunk* chunk = p->first;
  std::int64_t base = 0;
  if (offset == p->read.offset && offset != 0 && p->read.chunk != nullptr) {
    chunk = p->read.chunk;  // sequential reads continue where the last one stopped
    base = p->read.base;
  }
  while (chunk != nullptr && base + kChunkSize <= offset) {
    chunk = chunk->next;
    base += kChunkSize;
  }
  int done = 0;
  while (done < avail && chunk != nullptr) {
    int inChunk = static_cast<int>(offset + done - base);
    int n = kChunkSize - inChunk;
    if (n > avail - done) n = avail - done;
    std::memcpy(out + done, chunk->data + inChunk, static_cast<size_t>(n));
    done += n;
    if (inChunk + n == kChunkSize && done < avail) {
      chunk = chunk->next;
      base += kChunkSize;
    }
  }
  p->read.offset = offset + done;
  p->read.chunk = chunk;
  p->read.base = base;
  return avail < amount ? TAVREL_IOERR_SHORT_READ : TAVREL_OK;
}

static int memjrnlWrite(VfsFile* f, const void* buf, int amount, std::int64_t offset) {
  MemJournal* p = asMem(f);
  // Append only: MEMORY mode never rewrites a byte, so any other offset is a bug here.
  assert(offset == p->end.offset);
  (void)offset;
  auto* in = static_cast<const std::uint8_t*>(buf);
  while (amount > 0) {
    int inChunk = static_cast<int>(p->end.offset % kChunkSize);
    if (inChunk == 0) {  // the last chunk is full, or there is none yet
      auto* chunk = static_cast<FileChunk*>(tavrel3Malloc(sizeof(FileChunk)));
      if (chunk == nullptr) return TAVREL_IOERR_NOMEM;
      chunk->next = nullptr;
      if (p->end.chunk != nullptr) p->end.chunk->next = chunk;
      else p->first = chunk;
      p->end.chunk = chunk;
    }
    int n = kChunkSize - inChunk;
    if (n > amount) n = amount;
    std::memcpy(p->end.chunk->data + inChunk, in, static_cast<size_t>(n));
    in += n;
    amount -= n;
    p->end.offset += n;
  }
  return TAVREL_OK;
}

static int memjrnlTruncate(VfsFile* f, std::int64_t size) {
  MemJournal* p = asMem(f);
  assert(size == 0);
  (void)size;
  FileChunk* chunk = p->first;
  while (chunk != nullptr) {
    FileChunk* next = chunk->next;
    tavrel3Free(chunk);
    chunk = next;
  }
  const FileMethods* methods = p->base.methods;
  std::memset(p, 0, sizeof *p);
  p->base.methods = methods;
  return TAVREL_OK;
}

static int memjrnlClose(VfsFile* f) { return memjrnlTruncate(f, 0); }
static int memjrnlSync(VfsFile*, int) { return TAVREL_OK; }
static int memjrnlFileSize(VfsFile* f, std::int64_t* size) {
  *size = asMem(f)->end.offset;
  return TAVREL_OK;
}

namespace {
constexpr FileMethods memJournalMethods = {
    .version = 1,
    .close = memjrnlClose,
    .read = memjrnlRead,
    .write = memjrnlWrite,
    .truncate = memjrnlTruncate,
    .sync = memjrnlSync,
    .fileSize = memjrnlFileSize,
    .lock = nullptr,  // a MemJournal is private to its pager: no locks, no controls
    .unlock = nullptr,
    .checkReservedLock = nullptr,
    .fileControl = nullptr,
    .sectorSize = nullptr,
    .deviceCharacteristics = nullptr,
};
}  // namespace

int tavrel3MemJournalSize() { return static_cast<int>(sizeof(MemJournal)); }

void tavrel3MemJournalOpen(VfsFile* file) {
  std::memset(file, 0, sizeof(MemJournal));
  file->methods = &memJournalMethods;
}

bool tavrel3IsMemJournal(VfsFile* file) { return file->methods == &memJournalMethods; }
