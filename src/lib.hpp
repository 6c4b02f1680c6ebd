#pragma once

namespace pelmor {

// Carries out the whole start-up and runs until the application exits. Returns the
// process exit code.
int run(int argc, char** argv);

} // namespace pelmor
