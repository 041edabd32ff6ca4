// SPDX-License-Identifier: MIT
// Opening the program's modules with the system's dynamic loader.
#include "platform/PrivateModule.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <utility>

#include "buildconfig/BuildConfig.h"

std::vector<std::filesystem::path> ProgramModuleFolders(const std::filesystem::path& exe) {
  if (exe.empty()) return {};
  const std::filesystem::path folder = exe.parent_path();
  return {(folder / kModuleFolder).lexically_normal(), folder};
}

namespace {

// This process's kind of ELF structures.
using Header = ElfW(Ehdr);
using Segment = ElfW(Phdr);

// The ELF header of the code this is part of, as the loader mapped it: the class,
// byte order and machine a module must share. Null if it cannot be found; the loader
// then judges those alone.
const Header* OwnHeader() {
  static const Header* const own = [] {
    Dl_info info{};
    const bool found = dladdr(reinterpret_cast<const void*>(&ModuleImageFault), &info) != 0;
    return found ? static_cast<const Header*>(info.dli_fbase) : nullptr;
  }();
  return own;
}

// Whether [offset, offset + length) lies within `size` bytes, without overflowing.
bool Within(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

// ModuleImageFault for the file at `path`, or why it cannot be read.
std::string ImageFault(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  std::ifstream file(path, std::ios::binary);
  if (error || !file) return "cannot be read";
  std::vector<unsigned char> head(std::min<std::uintmax_t>(size, kModuleHeadBytes));
  file.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
  head.resize(std::size_t(file.gcount()));  // shorter now than a moment ago
  return ModuleImageFault(head, size);
}

}  // namespace

std::string ModuleImageFault(std::span<const unsigned char> head, std::uint64_t fileSize) {
  Header header;
  if (head.size() < sizeof header || fileSize < sizeof header) return "too short for a module";
  std::memcpy(&header, head.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return "not a shared object";
  const Header* own = OwnHeader();
  if (header.e_ident[EI_VERSION] != EV_CURRENT || header.e_version != EV_CURRENT ||
      (own != nullptr && (header.e_ident[EI_CLASS] != own->e_ident[EI_CLASS] ||
                          header.e_ident[EI_DATA] != own->e_ident[EI_DATA])))
    return "a shared object of another word size or byte order";
  if (header.e_type != ET_DYN) return "not a shared object";
  if (own != nullptr && header.e_machine != own->e_machine)
    return "a shared object for another machine";
  if (header.e_ehsize < sizeof header || header.e_phentsize != sizeof(Segment) ||
      header.e_phnum == 0 || header.e_phnum == PN_XNUM)
    return "a damaged shared object: its headers do not add up";
  const std::uint64_t tableSize = std::uint64_t(header.e_phnum) * sizeof(Segment);
  if (!Within(header.e_phoff, tableSize, fileSize))
    return "a damaged shared object: its program headers end past the end of the file";
  if (!Within(header.e_phoff, tableSize, head.size()))
    return "an unusual shared object: its program headers are not near its start";
  bool loads = false;
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    Segment segment;
    std::memcpy(&segment, head.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (!Within(segment.p_offset, segment.p_filesz, fileSize))
      return "a damaged shared object, perhaps written in part: a segment ends past the end "
             "of the file";
    if (segment.p_type == PT_LOAD) {
      if (segment.p_filesz > segment.p_memsz)
        return "a damaged shared object: a segment holds more than it maps";
      loads = true;
    }
  }
  if (!loads) return "a damaged shared object: nothing to load";
  return {};
}

std::optional<PrivateModule> PrivateModule::Open(const std::vector<std::filesystem::path>& folders,
                                                 const std::string& file, std::string* error) {
  error->clear();
  for (const std::filesystem::path& folder : folders) {
    const std::filesystem::path path = folder / file;
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored)) continue;
    if (std::string fault = ImageFault(path); !fault.empty()) {
      *error = path.string() + ": " + fault;
      return std::nullopt;
    }
    // An absolute path: the loader searches nothing else. Bound at once, so that a
    // library missing under the module fails here and not in the middle of a
    // command; never unmapped, as libcurl and libproxy are never torn down.
    if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE))
      return PrivateModule(handle);
    const char* reason = dlerror();
    *error = reason != nullptr ? reason : path.string();
    return std::nullopt;
  }
  *error = file + ": not found in";
  for (const std::filesystem::path& folder : folders) {
    *error += ' ';
    *error += folder.string();
  }
  return std::nullopt;
}

PrivateModule::PrivateModule(PrivateModule&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)) {}

PrivateModule& PrivateModule::operator=(PrivateModule&& other) noexcept {
  if (this != &other) {
    if (m_handle != nullptr) dlclose(m_handle);
    m_handle = std::exchange(other.m_handle, nullptr);
  }
  return *this;
}

PrivateModule::~PrivateModule() {
  if (m_handle != nullptr) dlclose(m_handle);
}

void* PrivateModule::Symbol(const char* name) const {
  return dlsym(m_handle, name);
}
