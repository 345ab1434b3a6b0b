// Where the client finds libVela.so: beside the running program, in its "lib" subdirectory when
// that exists (the build and the installed layout both put it there).
#pragma once

#include <QString>

namespace kh::client {

// The directory of the running executable, symbolic links resolved, + "/lib" when that directory
// exists, else the executable's directory itself.
QString bundleLibDir();
// bundleLibDir() + "/libVela.so".
QString libVelaSoPath();

// The same rule for a given executable directory (what the two above apply to the running one).
QString bundleLibDirFor(const QString& executableDir);

}  // namespace kh::client
