#include "common/resident.h"

#include <link.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace common {

namespace {

// An object whose code the loader had to patch (text relocations) holds
// written pages in its read-only segments: those must stay.
bool hasTextRelocations(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
    const auto* d =
        reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    for (; d->d_tag != DT_NULL; ++d)
      if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL)))
        return true;
  }
  return false;
}

// Segments without write permission hold only what their file holds
// (relocated data is written, so it sits in a writable segment, RELRO
// included), so unmapping their pages loses nothing. The vDSO is the
// kernel's, not a file's: it stays.
int dropSegments(dl_phdr_info* info, size_t, void* vdso) {
  if (vdso && info->dlpi_addr == reinterpret_cast<uintptr_t>(vdso)) return 0;
  if (hasTextRelocations(info)) return 0;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) || ph.p_memsz == 0) continue;
    // Whole pages only: one shared with a writable neighbour keeps its data.
    const uintptr_t from = (info->dlpi_addr + ph.p_vaddr + page - 1) & ~(page - 1);
    const uintptr_t to = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz) & ~(page - 1);
    if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }
  return 0;
}

}  // namespace

void giveBackFreeHeap() { (void)malloc_trim(0); }

void dropStartupPages() {
  giveBackFreeHeap();
  void* vdso = reinterpret_cast<void*>(getauxval(AT_SYSINFO_EHDR));
  (void)dl_iterate_phdr(dropSegments, vdso);
}

}  // namespace common
