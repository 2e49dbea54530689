// A sink for the host's tests whose two entry points throw: the host must catch both.
#include <stdexcept>

#include "quillmarsh/sink.h"

extern "C" {

QM_EXPORT IQMSRVSinkControl* QM_STDCALL QMSRV_DLLGetSinkControl() {
  throw std::runtime_error("sink control unavailable");
}

QM_EXPORT void QM_STDCALL QMSRV_DLLReleaseSinkControl(IQMSRVSinkControl*) {
  throw std::runtime_error("sink control cannot be released");
}
}
