#include "platform/build_id.hpp"

#include <elf.h>
#include <link.h>

#include <cstring>
#include <string_view>

#include "platform/encoding.hpp"

namespace quorvane::platform {
namespace {

constexpr std::size_t alignedToFour(std::size_t size) { return (size + 3) & ~std::size_t{3}; }

// The build ID among the notes of one segment; empty when none is there.
std::string buildIdIn(const char* notes, std::size_t size) {
  constexpr std::string_view kOwner("GNU\0", 4);
  std::size_t at = 0;
  while (at + sizeof(ElfW(Nhdr)) <= size) {
    ElfW(Nhdr) header;
    std::memcpy(&header, notes + at, sizeof header);
    const std::size_t name = at + sizeof header;
    const std::size_t description = name + alignedToFour(header.n_namesz);
    const std::size_t next = description + alignedToFour(header.n_descsz);
    if (next > size || next <= at) return {};
    if (header.n_type == NT_GNU_BUILD_ID &&
        std::string_view(notes + name, header.n_namesz) == kOwner) {
      return hex(std::string_view(notes + description, header.n_descsz));
    }
    at = next;
  }
  return {};
}

// dl_iterate_phdr names the program itself first.
int programNotes(dl_phdr_info* info, std::size_t /*size*/, void* found) {
  auto& id = *static_cast<std::string*>(found);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && id.empty(); ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    // The loader gives where the program lies as a number.
    const auto* notes = reinterpret_cast<const char*>(  // NOLINT(performance-no-int-to-ptr)
        info->dlpi_addr + segment.p_vaddr);
    id = buildIdIn(notes, segment.p_memsz);
  }
  return 1;
}

}  // namespace

std::string programBuildId() {
  std::string id;
  dl_iterate_phdr(programNotes, &id);
  return id;
}

}  // namespace quorvane::platform
