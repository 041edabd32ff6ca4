// SPDX-License-Identifier: MIT
// A shared module of the program's own, opened at run time so that what only a
// command needs is loaded when the command first needs it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The folders the program's modules are looked for in, in this order: its library
// folder once installed (kModuleFolder, relative to the executable's folder),
// then the executable's own folder (the build tree). `exe` is the running
// executable's full path; none when it is empty.
std::vector<std::filesystem::path> ProgramModuleFolders(const std::filesystem::path& exe);

// How many of a module file's first bytes ModuleImageFault is given: the whole of a
// shorter file.
inline constexpr std::size_t kModuleHeadBytes = std::size_t{64} * 1024;

// Why a file of `fileSize` bytes that starts with `head` cannot be handed to the
// dynamic loader; empty when it can. It must be a shared object of this process's
// class, byte order and machine, its program headers within `head`, and every
// segment's bytes within the file: the loader maps segments without checking that,
// and touching a page past the end of a truncated file kills the process (SIGBUS).
std::string ModuleImageFault(std::span<const unsigned char> head, std::uint64_t fileSize);

// One opened module; closed when the object goes. Its code stays mapped until the
// process ends (the libraries under it keep process-wide state), so pointers taken
// from it stay valid.
class PrivateModule {
 public:
  // Opens `file` from the first of `folders` that holds it, with every symbol bound
  // at once. Nothing, and the reason (ModuleImageFault's or the loader's) in *error,
  // when none can be opened.
  static std::optional<PrivateModule> Open(const std::vector<std::filesystem::path>& folders,
                                           const std::string& file, std::string* error);

  PrivateModule(PrivateModule&& other) noexcept;
  PrivateModule& operator=(PrivateModule&& other) noexcept;
  PrivateModule(const PrivateModule&) = delete;
  PrivateModule& operator=(const PrivateModule&) = delete;
  ~PrivateModule();

  // The address of the exported symbol `name`; null when the module has none.
  void* Symbol(const char* name) const;

 private:
  explicit PrivateModule(void* handle) : m_handle(handle) {}
  void* m_handle = nullptr;
};
