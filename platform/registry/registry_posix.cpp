// HKEY_LOCAL_MACHINE over a registry export file: locating, re-reading and handle bookkeeping.
// The parsed file is shared, immutable, between the store and every handle opened on it, so a
// re-read never pulls data from under a reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/registry/registry_file.h"

namespace qm::platform {

namespace {

// A larger file is not a registry export this system could have written by hand.
constexpr std::size_t kMaxRegistryFileBytes = std::size_t{64} << 20;

// Everything but these access bits asks for writing.
constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kMaximumAllowed = 0x02000000u;
// A request with a bit outside this mask is refused by RegOpenKeyEx. kMaximumAllowed passes
// because reading is the most this registry grants.
constexpr uint32_t kReadAccessMask =
    kKeyRead | kKeyWow64_64Key | kKeyWow64_32Key | kGenericRead | kMaximumAllowed;

// Handle values: multiples of 4 counting up from here, never reused while the process runs.
constexpr std::uintptr_t kFirstHandle = 0x10000;
constexpr std::uintptr_t kHandleStep = 4;

// Fingerprint that tells one state of the file from another. Size alone would miss an edit such as
// dword:1 to dword:2; the inode and the two timestamps cover replacement by rename and rewriting
// in place.
struct FileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;

  static FileVersion Of(const struct stat& st) {
    return {st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
            st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  }
  // Compares member by member, so a field added above joins the change check by itself, provided
  // Of fills it.
  bool operator==(const FileVersion&) const = default;
};

// Atomic because a listener may be installed while other threads are reporting.
std::atomic<RegistryProblemListener> g_ProblemListener{nullptr};

// Callers hold RegistryStore's fileMutex_, so a listener must not use HKEY_LOCAL_MACHINE or
// RegistrySetupProblem: both lock that mutex again.
void Report(const std::string& message) {
  // One write, so lines of concurrent writers do not interleave.
  const std::string line = "quillmarsh: " + message + "\n";
  const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  // Loaded once, so the pointer tested is the pointer called even if another thread swaps it.
  if (const RegistryProblemListener listener = g_ProblemListener.load()) listener(message);
}

void ReportProblems(const std::string& path, const ParsedRegistryFile& file) {
  if (file.problemCount == 0) return;
  const RegistryFileProblem& first = file.problems.front();
  std::string message = "registry file " + path + " line " + std::to_string(first.line) + ": " +
                        first.reason + "; the line is ignored";
  if (file.problemCount > 1) {
    message += " (" + std::to_string(file.problemCount - 1) + " more malformed line" +
               (file.problemCount > 2 ? "s" : "") + " ignored: line";
    for (std::size_t i = 1; i < file.problems.size(); ++i) {
      message += (i == 1 ? " " : ", ") + std::to_string(file.problems[i].line);
    }
    // Only recorded problems have a number to print. With 20 problems and 16 recorded, the text
    // says 19 more, lists 15 numbers and ends in ", ...".
    if (file.problemCount > file.problems.size()) message += ", ...";
    message += ")";
  }
  Report(message);
}

// Owns the current parsed file and the handle table. Each has its own mutex, and no method holds
// both, so there is no lock order to keep.
class RegistryStore {
 public:
  // Never destroyed: settings objects may still close keys during static destruction.
  static RegistryStore& Instance() {
    static RegistryStore* store = new RegistryStore;
    return *store;
  }

  // The root of the current file version, re-read when the file changed.
  std::shared_ptr<const RegistryKey> Root() {
    // Read again on each call, so changing the variable switches files at the next lookup. An
    // empty value counts as unset.
    const char* env = std::getenv(kRegistryFileVariable);
    std::string path = (env != nullptr && *env != '\0') ? env : kDefaultRegistryFile;
    std::lock_guard<std::mutex> lock(fileMutex_);
    struct stat st {};
    const bool found = ::stat(path.c_str(), &st) == 0;
    // Saved at once, because later library calls may overwrite errno before the message is built.
    const int statError = found ? 0 : errno;
    const bool present = found && S_ISREG(st.st_mode);
    const FileVersion version = present ? FileVersion::Of(st) : FileVersion{};
    // The null test forces the first load, when the other members still hold defaults that could
    // match a missing file.
    if (file_ == nullptr || path != path_ || present != present_ || version != version_) {
      // The new state is stored before the outcome is known, so a missing or unreadable file is
      // reported once and not on each lookup. Load also needs path_ set and problem_ cleared
      // before it runs.
      path_ = path;
      present_ = present;
      version_ = version;
      problem_.clear();
      if (present) {
        file_ = Load();
      } else {
        // A set-up mistake that would otherwise only show as every setting at its default.
        problem_ = "registry file " + path + (found ? " is not a regular file" : " not found") +
                   (found ? std::string() : std::string(" (") + std::strerror(statError) + ")") +
                   "; every key is absent. Set " + kRegistryFileVariable +
                   " to the path of the registry file";
        Report(problem_);
        // An empty tree, not null: the root still opens, and the file_ test above does not trigger
        // another load.
        file_ = std::make_shared<ParsedRegistryFile>();
      }
    }
    // Aliasing pointer: it points at the root key but shares ownership of the whole parsed file,
    // so the tree outlives a later re-read.
    return std::shared_ptr<const RegistryKey>(file_, &file_->root);
  }

  // The current file's set-up problem (missing, unreadable, too large); empty when none.
  std::string Problem() {
    // Refreshes problem_ first. Root takes fileMutex_ itself, so it has to return before the lock
    // below; the mutex is not recursive.
    Root();
    std::lock_guard<std::mutex> lock(fileMutex_);
    return problem_;
  }

  // The stored pointer keeps the file version it came from alive until the handle is closed.
  HKEY Insert(std::shared_ptr<const RegistryKey> key) {
    std::lock_guard<std::mutex> lock(handleMutex_);
    const std::uintptr_t value = nextHandle_;
    nextHandle_ += kHandleStep;
    handles_.emplace(value, std::move(key));
    return reinterpret_cast<HKEY>(value);
  }

  std::shared_ptr<const RegistryKey> Lookup(HKEY key) {
    // The predefined root has no table entry and follows the current file, whereas an opened
    // handle stays with the version it was opened on.
    if (key == HKEY_LOCAL_MACHINE) return Root();
    std::lock_guard<std::mutex> lock(handleMutex_);
    auto it = handles_.find(reinterpret_cast<std::uintptr_t>(key));
    return it == handles_.end() ? nullptr : it->second;
  }

  bool Remove(HKEY key) {
    // Declared before the lock, so it is destroyed after it. The last handle on an old version
    // frees a whole tree here, which would otherwise stall other threads' lookups.
    std::shared_ptr<const RegistryKey> released;  // dropped outside the lock
    std::lock_guard<std::mutex> lock(handleMutex_);
    auto it = handles_.find(reinterpret_cast<std::uintptr_t>(key));
    if (it == handles_.end()) return false;
    released = std::move(it->second);
    handles_.erase(it);
    return true;
  }

 private:
  RegistryStore() = default;

  // Reads and parses path_ (fileMutex_ held); problems are reported here, once per version.
  std::shared_ptr<ParsedRegistryFile> Load() {
    std::vector<uint8_t> bytes;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      problem_ = "registry file " + path_ + " cannot be read (" + std::strerror(errno) +
                 "); every key is absent";
      Report(problem_);
      return std::make_shared<ParsedRegistryFile>();
    }
    bool tooLarge = false;
    uint8_t chunk[65536];
    while (true) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      // A signal interrupted the read before any data came; try again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Counts bytes really read, since the file can grow after stat. Exactly 64 MiB passes; one
      // byte more does not.
      if (bytes.size() + static_cast<std::size_t>(n) > kMaxRegistryFileBytes) {
        tooLarge = true;
        break;
      }
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    if (tooLarge) {
      problem_ = "registry file " + path_ + " is larger than 64 MiB; every key is absent";
      Report(problem_);
      return std::make_shared<ParsedRegistryFile>();
    }
    auto file = std::make_shared<ParsedRegistryFile>(ParseRegistryFile(bytes));
    ReportProblems(path_, *file);
    return file;
  }

  std::mutex fileMutex_;
  std::string path_;
  bool present_ = false;
  FileVersion version_;
  // Null only until the first Root call.
  std::shared_ptr<const ParsedRegistryFile> file_;
  std::string problem_;  // reported once, when this version of the path was first read

  std::mutex handleMutex_;
  std::unordered_map<std::uintptr_t, std::shared_ptr<const RegistryKey>> handles_;
  std::uintptr_t nextHandle_ = kFirstHandle;
};

}  // namespace

int32_t RegOpenKeyEx(HKEY key, const char16_t* subKey, uint32_t /*options*/, uint32_t samDesired,
                     HKEY* result) {
  if (result == nullptr) return kErrorInvalidParameter;
  *result = nullptr;
  // Checked before the handle, so a write request gets access denied even on an invalid key.
  if ((samDesired & ~kReadAccessMask) != 0) return kErrorAccessDenied;
  RegistryStore& store = RegistryStore::Instance();
  std::shared_ptr<const RegistryKey> base = store.Lookup(key);
  if (base == nullptr) return kErrorInvalidHandle;
  std::u16string_view path =
      subKey != nullptr ? std::u16string_view(subKey) : std::u16string_view();
  if (!path.empty() && path.front() == u'\\') return kErrorBadPathname;
  // Raw pointer into the tree; base keeps that tree alive during the walk.
  const RegistryKey* node = base.get();
  while (!path.empty()) {
    const std::size_t sep = path.find(u'\\');
    const std::u16string_view part = path.substr(0, sep);
    path = sep == std::u16string_view::npos ? std::u16string_view() : path.substr(sep + 1);
    // Doubled and trailing separators are skipped, so "A\\B\" opens the same key as "A\B". An
    // empty path skips the loop and yields a new handle to the base key itself.
    if (part.empty()) continue;
    node = node->FindSubkey(part);
    if (node == nullptr) return kErrorFileNotFound;
  }
  *result = store.Insert(std::shared_ptr<const RegistryKey>(base, node));
  return kErrorSuccess;
}

int32_t RegQueryValueEx(HKEY key, const char16_t* valueName, uint32_t* /*reserved*/, uint32_t* type,
                        uint8_t* data, uint32_t* cbData) {
  if (data != nullptr && cbData == nullptr) return kErrorInvalidParameter;
  std::shared_ptr<const RegistryKey> node = RegistryStore::Instance().Lookup(key);
  if (node == nullptr) return kErrorInvalidHandle;
  // Null and "" both select the default value, which is stored under the empty name.
  const RegistryValue* value = node->FindValue(valueName != nullptr ? std::u16string_view(valueName)
                                                                    : std::u16string_view());
  if (value == nullptr) return kErrorFileNotFound;
  // Set before the size check, so the caller learns the type even when the buffer is too small.
  if (type != nullptr) *type = value->type;
  const auto size = static_cast<uint32_t>(value->data.size());
  if (data == nullptr) {
    if (cbData != nullptr) *cbData = size;
    return kErrorSuccess;
  }
  // Nothing is copied on this path; the caller gets the needed size and can retry.
  if (*cbData < size) {
    *cbData = size;
    return kErrorMoreData;
  }
  // An empty vector may return a null data pointer, which memcpy must not receive even for zero
  // bytes.
  if (size != 0) std::memcpy(data, value->data.data(), size);
  *cbData = size;
  return kErrorSuccess;
}

int32_t RegEnumKeyEx(HKEY key, uint32_t index, char16_t* name, uint32_t* cchName,
                     uint32_t* /*reserved*/, char16_t* /*className*/, uint32_t* /*cchClassName*/,
                     void* /*lastWriteTime*/) {
  if (name == nullptr || cchName == nullptr) return kErrorInvalidParameter;
  std::shared_ptr<const RegistryKey> node = RegistryStore::Instance().Lookup(key);
  if (node == nullptr) return kErrorInvalidHandle;
  if (index >= node->subkeys.size()) return kErrorNoMoreItems;
  // The index counts in folded-name order, and the name returned keeps its first spelling. An
  // opened handle sees a fixed tree, but on HKEY_LOCAL_MACHINE a file change between calls can
  // shift the positions.
  const std::u16string& subkey = std::next(node->subkeys.begin(), index)->second->name;
  // On input the count includes the NUL, on output it does not: 255 characters need a count of
  // 256. On failure the count is left as it was.
  if (subkey.size() >= *cchName) return kErrorMoreData;
  std::memcpy(name, subkey.data(), subkey.size() * sizeof(char16_t));
  name[subkey.size()] = u'\0';
  *cchName = static_cast<uint32_t>(subkey.size());
  return kErrorSuccess;
}

int32_t RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return kErrorSuccess;
  // Handle values are not reused, so a second close finds no entry and fails instead of closing
  // another key.
  return RegistryStore::Instance().Remove(key) ? kErrorSuccess : kErrorInvalidHandle;
}

// Checks the file again before answering, so the text describes its present state.
std::string RegistrySetupProblem() { return RegistryStore::Instance().Problem(); }

void SetRegistryProblemListener(RegistryProblemListener listener) {
  g_ProblemListener.store(listener);
}

}  // namespace qm::platform
