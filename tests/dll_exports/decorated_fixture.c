/* A DLL built without a .def file: MinGW exports every function under the compiler's symbol
 * name, which on i686 carries the __stdcall decoration (Fixture@4), and FixtureHelper with it.
 * The export check, asked for Fixture alone, must refuse both. */
#include "quillmarsh/abi.h"

int32_t FixtureHelper(int32_t value) { return value + 1; }

int32_t QM_STDCALL Fixture(int32_t value) { return FixtureHelper(value); }
