// Opening the program's modules with the system's dynamic loader.
#include "platform/PrivateModule.h"

#include <dlfcn.h>

#include <utility>

#include "buildconfig/BuildConfig.h"

std::vector<std::filesystem::path> ProgramModuleFolders(const std::filesystem::path& exe) {
  if (exe.empty()) return {};
  const std::filesystem::path folder = exe.parent_path();
  return {(folder / kModuleFolder).lexically_normal(), folder};
}

std::optional<PrivateModule> PrivateModule::Open(const std::vector<std::filesystem::path>& folders,
                                                 const std::string& file, std::string* error) {
  error->clear();
  for (const std::filesystem::path& folder : folders) {
    const std::filesystem::path path = folder / file;
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored)) continue;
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
