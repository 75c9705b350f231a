// Redirects one function this program imports, for tests that must make a system call behave in a
// way the real one does only by chance.
#pragma once

namespace import_hook {

// Points this program's import of `function` from the DLL named `module` at `replacement` and
// returns what it pointed at before, or nullptr when the program imports no such function.
void* replace(const char* module, const char* function, void* replacement);

}  // namespace import_hook
