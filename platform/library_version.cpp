// Version of the platform layer library.
namespace qm::platform {
const char* LibraryVersion() { return "0.1.0"; }
}  // namespace qm::platform
