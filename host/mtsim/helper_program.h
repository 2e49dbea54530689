// Running a helper program from the host (mtsim scan runs mdbgen).
#pragma once

#include <string>
#include <vector>

namespace qm::host {

// The path of a program named name (".exe" added on Windows) in this program's folder when it is
// there, else name alone (looked up in PATH when started).
std::string ProgramBesideThisOne(const std::string& name);

// Starts args[0] with the other arguments and waits for it. Its exit code; -1 when it could not
// be started, -2 when it ended by a signal.
int RunProgramAndWait(const std::vector<std::string>& args);

}  // namespace qm::host
