// Version of the common foundation.
namespace qm::common {
const char* LibraryVersion() { return "0.1.0"; }
}  // namespace qm::common
